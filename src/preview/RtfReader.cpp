/*
 * Turns an RTF byte stream into paragraphs of formatted runs for preview. Parser reads the bytes
 * once. Each '{' saves the current Format on stack_ and each '}' restores it. Control words change
 * the format or emit characters, and skipped destinations set fmt_.skip so their text is dropped.
 * Text gathers in pending_, and flush turns it into a run, merging it into the previous run when
 * the formats match. The color table fills colors_ and colorSet_, which \cf indexes. Caps on group
 * depth, character count and run count bound the work. Past the run cap, everything that follows
 * goes unformatted into the last run.
 */
#include "preview/RtfReader.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The character and destination state that one group inherits and that '}' restores.
struct Format {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 0;
    int colorIndex = 0;
    int unicodeSkip = 1;   // \ucN: characters that stand for each \uN
    bool skip = false;     // a destination whose text is not shown
};

// Destinations whose content is not text of the document.
const char *const kSkippedDestinations[] = {
    "fonttbl", "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr", "headerf",
    "footerl", "footerr", "footerf", "themedata", "colorschememapping", "datastore", "latentstyles",
    "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "mmathPr", "fldinst",
    "filetbl", "revtbl", "pgdsctbl", "footnote", "annotation", "bkmkstart", "bkmkend", "nonshppict",
    "shpinst", "template", "userprops", "docvar", "wgrffmtfilter", "pnseclvl", "xe", "tc", "fldtype",
};

// Exact, case-sensitive match against the list.
bool isSkippedDestination(const char *word)
{
    for (const char *d : kSkippedDestinations)
        if (std::strcmp(word, d) == 0)
            return true;
    return false;
}

class Parser {
public:
    Parser(const uint8_t *data, size_t size, RtfDocument *doc) : p_(data), end_(data + size), doc_(doc)
    {
        // Starts with one empty paragraph, so paragraphs.back() is always valid.
        doc_->paragraphs.assign(1, RtfParagraph{});
    }

    void Run()
    {
        while (p_ < end_) {
            const uint8_t c = *p_++;
            switch (c) {
            case '{': openGroup(); break;
            case '}': closeGroup(); break;
            case '\\': controlSymbolOrWord(); break;
            // Raw line breaks are not text in RTF. Only \par, or a backslash before a line break,
            // starts a paragraph.
            case '\r':
            case '\n': break;
            default:
                if (inColorTable())
                    colorTableChar(c);
                else
                    appendByte(c);
            }
        }
        flush();
        // Pending plain breaks are written except the last one. For example, three breaks left at
        // the end add two separators.
        for (; plainBreaks_ > 1; --plainBreaks_)
            doc_->paragraphs.back().runs.back().text += QChar::LineSeparator;
        // In plain mode, the run opened for the plain rest is dropped if nothing was written into
        // it.
        if (plain_ && doc_->paragraphs.back().runs.back().text.isEmpty())
            doc_->paragraphs.back().runs.pop_back();
        // A trailing empty paragraph (after the last \par) adds nothing.
        if (doc_->paragraphs.size() > 1 && doc_->paragraphs.back().runs.empty())
            doc_->paragraphs.pop_back();
    }

private:
    void openGroup()
    {
        // Pending text is flushed first, so it keeps the format it was typed in.
        flush();
        ++depth_;
        // Past kMaxRtfDepth, depth is still counted but nothing is pushed. Format changes inside
        // such groups then last until a shallower group closes.
        if (depth_ <= kMaxRtfDepth)
            stack_.push_back(fmt_);
        groupStart_ = true;
    }
    void closeGroup()
    {
        flush();
        // A '}' without a matching '{' is ignored.
        if (depth_ == 0)
            return;
        if (depth_ <= kMaxRtfDepth && !stack_.empty()) {
            // Closing the group that held the color table ends the table.
            if (colorTableDepth_ == depth_)
                colorTableDepth_ = 0;
            fmt_ = stack_.back();
            stack_.pop_back();
        }
        --depth_;
        groupStart_ = false;
    }

    // Groups nested inside the table count as part of it.
    bool inColorTable() const { return colorTableDepth_ != 0 && depth_ >= colorTableDepth_; }
    void colorTableChar(uint8_t c)
    {
        // Each ';' ends one entry. An entry without a red, green or blue word is stored as unset.
        // For example, "{\colortbl;\red255\green0\blue0;}" gives colors_ {0, 0xFF0000} with
        // colorSet_ {false, true}.
        if (c == ';') {
            colors_.push_back(pendingHasColor_ ? pendingColor_ : 0);
            colorSet_.push_back(pendingHasColor_);
            pendingColor_ = 0;
            pendingHasColor_ = false;
        }
    }

    void controlSymbolOrWord()
    {
        if (p_ >= end_)
            return;
        const uint8_t c = *p_;
        // A non-letter after the backslash is a control symbol.
        if (!std::isalpha(c)) {
            ++p_;
            controlSymbol(c);
            groupStart_ = false;
            return;
        }
        char word[33];
        size_t n = 0;
        while (p_ < end_ && std::isalpha(*p_)) {
            // Only the first 32 letters are kept, but the rest are still consumed.
            if (n < sizeof word - 1)
                word[n++] = char(*p_);
            ++p_;
        }
        word[n] = 0;
        bool hasParam = false;
        bool negative = false;
        int64_t param = 0;
        if (p_ < end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        while (p_ < end_ && std::isdigit(*p_)) {
            hasParam = true;
            // Accumulation stops once the value reaches 100000000, and the remaining digits are
            // consumed.
            if (param < 100000000)
                param = param * 10 + (*p_ - '0');
            ++p_;
        }
        if (negative)
            param = -param;
        // One space after the word is its delimiter and is not text.
        if (p_ < end_ && *p_ == ' ')
            ++p_;
        // Records whether the word opens its group, which is what makes it a destination.
        const bool first = groupStart_;
        groupStart_ = false;
        controlWord(word, hasParam, int(param), first);
    }

    void controlSymbol(uint8_t c)
    {
        switch (c) {
        case '\\':
        case '{':
        case '}': appendChar(QLatin1Char(char(c))); break;
        case '~': appendChar(QChar(0x00A0)); break;
        case '_': appendChar(QChar(0x2011)); break;
        case '-': break;
        case '*':
            // An ignorable destination: skipped unless it is one we read.
            ignorable_ = true;
            fmt_.skip = true;
            break;
        case '\'': {
            int v = 0;
            int digits = 0;
            // Takes up to two hex digits. With none, nothing is emitted.
            while (digits < 2 && p_ < end_ && std::isxdigit(*p_)) {
                const uint8_t h = *p_++;
                v = v * 16 + (std::isdigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
                ++digits;
            }
            if (digits == 0)
                break;
            if (pendingSkip_ > 0)
                --pendingSkip_;
            else if (!inColorTable())
                appendByte(uint8_t(v));
            break;
        }
        case '\r':
        // A backslash before a raw line break is a paragraph break.
        case '\n': newParagraph(); break;
        default: break;
        }
    }

    void controlWord(const char *w, bool hasParam, int param, bool firstInGroup)
    {
        if (inColorTable()) {
            // Inside the color table, only the color components matter. They are clamped to 0 to
            // 255, and every other word is ignored.
            const int v = std::max(0, std::min(255, param));
            if (!std::strcmp(w, "red"))
                pendingColor_ = (pendingColor_ & 0x00FFFF) | uint32_t(v) << 16, pendingHasColor_ = true;
            else if (!std::strcmp(w, "green"))
                pendingColor_ = (pendingColor_ & 0xFF00FF) | uint32_t(v) << 8, pendingHasColor_ = true;
            else if (!std::strcmp(w, "blue"))
                pendingColor_ = (pendingColor_ & 0xFFFF00) | uint32_t(v), pendingHasColor_ = true;
            return;
        }
        // Destination words count only when first in a group or after \*. An unknown word after \*
        // leaves fmt_.skip set, so that whole group stays hidden.
        if (firstInGroup || ignorable_) {
            ignorable_ = false;
            if (!std::strcmp(w, "colortbl")) {
                fmt_.skip = true;
                colorTableDepth_ = depth_;
                colors_.clear();
                colorSet_.clear();
                return;
            }
            if (isSkippedDestination(w)) {
                fmt_.skip = true;
                return;
            }
            if (!std::strcmp(w, "fldrslt")) {
                // Shows the field result even though the field's instruction group was skipped.
                fmt_.skip = false;
                return;
            }
        }
        // A word with no parameter, or a nonzero one, turns on. "\b" and "\b1" mean bold, "\b0"
        // means not bold.
        const bool on = !hasParam || param != 0;
        if (!std::strcmp(w, "par") || !std::strcmp(w, "sect") || !std::strcmp(w, "row")) {
            newParagraph();
        } else if (!std::strcmp(w, "line")) {
            appendChar(QChar::LineSeparator);
        } else if (!std::strcmp(w, "tab") || !std::strcmp(w, "cell")) {
            appendChar(QLatin1Char('\t'));
        } else if (!std::strcmp(w, "b")) {
            setFormat([&] { fmt_.bold = on; });
        } else if (!std::strcmp(w, "i")) {
            setFormat([&] { fmt_.italic = on; });
        } else if (!std::strcmp(w, "ul")) {
            setFormat([&] { fmt_.underline = on; });
        } else if (!std::strcmp(w, "ulnone")) {
            setFormat([&] { fmt_.underline = false; });
        } else if (!std::strcmp(w, "fs")) {
            // Sizes outside 1 to 3276 half-points fall back to 0.
            setFormat([&] { fmt_.halfPoints = hasParam && param > 0 && param <= 3276 ? param : 0; });
        } else if (!std::strcmp(w, "cf")) {
            setFormat([&] { fmt_.colorIndex = hasParam && param >= 0 ? param : 0; });
        } else if (!std::strcmp(w, "plain")) {
            setFormat([&] {
                const bool skip = fmt_.skip;
                const int uc = fmt_.unicodeSkip;
                fmt_ = Format{};
                fmt_.skip = skip;
                fmt_.unicodeSkip = uc;
            });
        } else if (!std::strcmp(w, "uc")) {
            fmt_.unicodeSkip = hasParam && param >= 0 && param <= 10 ? param : 1;
        } else if (!std::strcmp(w, "u") && hasParam) {
            int v = param;
            if (v < 0)
                v += 65536;
            appendChar(QChar(char16_t(v & 0xFFFF)));
            pendingSkip_ = fmt_.unicodeSkip;
            // Returns before the reset at the end, so the fallback characters that follow are
            // skipped.
            return;
        } else if (!std::strcmp(w, "emdash")) {
            appendChar(QChar(0x2014));
        } else if (!std::strcmp(w, "endash")) {
            appendChar(QChar(0x2013));
        } else if (!std::strcmp(w, "bullet")) {
            appendChar(QChar(0x2022));
        } else if (!std::strcmp(w, "lquote")) {
            appendChar(QChar(0x2018));
        } else if (!std::strcmp(w, "rquote")) {
            appendChar(QChar(0x2019));
        } else if (!std::strcmp(w, "ldblquote")) {
            appendChar(QChar(0x201C));
        } else if (!std::strcmp(w, "rdblquote")) {
            appendChar(QChar(0x201D));
        } else if (!std::strcmp(w, "bin") && hasParam && param > 0) {
            // Binary data: skipped whole.
            const size_t n = std::min<size_t>(size_t(param), size_t(end_ - p_));
            p_ += n;
        }
        // Any other control word cancels a pending fallback skip.
        pendingSkip_ = 0;
    }

    template <typename F> void setFormat(F change)
    {
        // Flushes first, so text already collected keeps the old format.
        flush();
        change();
    }

    void appendByte(uint8_t b)
    {
        if (pendingSkip_ > 0) {
            --pendingSkip_;
            return;
        }
        // A single byte is mapped to Unicode through the ANSI code page.
        appendChar(QChar(AnsiToUnicode(b)));
    }

    void appendChar(QChar ch)
    {
        // Hidden text and anything past kMaxRtfCharacters are dropped, and dropped text is not
        // counted.
        if (fmt_.skip || total_ >= kMaxRtfCharacters)
            return;
        ++total_;
        if (plain_) {
            // Straight into the plain rest.
            QString &rest = doc_->paragraphs.back().runs.back().text;
            // Deferred breaks are written only when a character follows, so breaks at the very end
            // add nothing.
            for (; plainBreaks_ > 0; --plainBreaks_)
                rest += QChar::LineSeparator;
            rest += ch;
            return;
        }
        pending_ += ch;
    }

    static bool sameFormat(const RtfRun &a, const RtfRun &b)
    {
        return a.bold == b.bold && a.italic == b.italic && a.underline == b.underline && a.halfPoints == b.halfPoints
            && a.hasColor == b.hasColor && a.color == b.color;
    }

    void flush()
    {
        if (pending_.isEmpty())
            return;
        std::vector<RtfRun> &runs = doc_->paragraphs.back().runs;
        if (plain_) {
            runs.back().text += pending_;
            pending_.clear();
            return;
        }
        RtfRun run;
        run.bold = fmt_.bold;
        run.italic = fmt_.italic;
        run.underline = fmt_.underline;
        run.halfPoints = fmt_.halfPoints;
        // Index 0, indexes past the table and unset entries give no color.
        if (fmt_.colorIndex > 0 && size_t(fmt_.colorIndex) < colors_.size() && colorSet_[size_t(fmt_.colorIndex)]) {
            run.hasColor = true;
            run.color = colors_[size_t(fmt_.colorIndex)];
        }
        if (!runs.empty() && sameFormat(runs.back(), run)) {
            runs.back().text += pending_;
            // resize(0) empties the string but keeps its capacity.
            pending_.resize(0);   // keeps its room for the next run
            return;
        }
        // Every new run and paragraph counts as a piece. The run that reaches kMaxRtfRuns gets
        // default formatting and holds the whole plain rest.
        if (++pieces_ >= kMaxRtfRuns) {
            // The rest as one plain run.
            plain_ = true;
            run = RtfRun{};
        }
        run.text = pending_;
        runs.push_back(std::move(run));
        pending_.clear();
    }

    void newParagraph()
    {
        if (fmt_.skip || total_ >= kMaxRtfCharacters)
            return;
        if (plain_) {
            // Written before the next character: a break at the very end adds nothing.
            ++plainBreaks_;
            ++total_;
            return;
        }
        flush();
        if (++pieces_ >= kMaxRtfRuns) {
            plain_ = true;
            // Switching here also opens the empty run that the plain rest is written into.
            doc_->paragraphs.emplace_back().runs.emplace_back();
        } else {
            doc_->paragraphs.emplace_back();
        }
        ++total_;
    }

    const uint8_t *p_;
    const uint8_t *end_;
    RtfDocument *doc_;
    Format fmt_;
    std::vector<Format> stack_;
    int depth_ = 0;
    // True right after '{' until the next token, which marks a destination word.
    bool groupStart_ = false;
    bool ignorable_ = false;
    int pendingSkip_ = 0;
    // Depth of the color table group, or 0 when there is none.
    int colorTableDepth_ = 0;
    std::vector<uint32_t> colors_;
    std::vector<bool> colorSet_;
    uint32_t pendingColor_ = 0;
    bool pendingHasColor_ = false;
    QString pending_;
    size_t total_ = 0;
    size_t pieces_ = 0;    // runs and paragraphs kept with their formatting
    bool plain_ = false;   // past kMaxRtfRuns: the rest goes into the last run, unformatted
    size_t plainBreaks_ = 0;   // paragraph breaks of the plain rest not written yet
};

} // namespace

bool ParseRtf(const uint8_t *data, size_t size, RtfDocument *document)
{
    // Cleared first, so a rejected input leaves an empty document.
    document->paragraphs.clear();
    // Input is accepted only if it starts with "{\rtf". Any such input is parsed and returns true,
    // however malformed the rest is.
    if (!data || size < 5 || std::memcmp(data, "{\\rtf", 5) != 0)
        return false;
    Parser(data, size, document).Run();
    return true;
}
