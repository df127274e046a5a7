/*
 * Runs the preview of a found file. StartPreview, on the GUI thread, marks the page busy, picks
 * the preview kind from the name and starts the page's preview worker with two closures that share
 * one PreviewOutcome. The worker closure removes any earlier file at the target path, extracts the
 * found file into the run's temporary folder while posting progress back to the GUI, and decodes
 * the written file. The finishing closure, on the GUI thread, restores the page, applies any
 * cancel set by StopPreview, opens the file when asked, and then shows the picture, the rich text,
 * the ZIP listing or the no-preview picture. StopPreview holds the worker while it asks and then
 * sets the page's cancel flag.
 */
#include "gui/pages/PreviewPane.h"
#include "gui/common/MessageBoxes.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "gui/pages/ResultsPage.h"
#include "platform/GuiCall.h"
#include "platform/Paths.h"
#include "preview/RtfReader.h"
#include "preview/ZipListing.h"
#include "saving/SafeName.h"
#include "saving/SavingWalk.h"
#include "gui/pages/SavingProgressPage.h"

#include <QAbstractButton>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>
#include <ctime>
#include <memory>
#include <unistd.h>

using namespace ResultsControl;

namespace {
// Longest rich-text file read into memory for the preview.
constexpr qint64 kMaxRtfFileBytes = qint64(64) << 20;
// Largest picture decoded, in pixels.
constexpr qint64 kMaxPicturePixels = qint64(16384) * 16384;

// What the worker hands to the display.
struct PreviewOutcome {
    // None means there is nothing to show; it is forced to None on a cancel or a failed
    // extraction, and it is None from the start when the file is only opened.
    PreviewKind kind = PreviewKind::None;
    // Set by StartPreview to the target path, then replaced by the path the extraction reports
    // whenever that is not empty.
    QString path;
    bool cancelled = false;
    bool open = false;       // open the written file with its program
    QImage picture;
    RtfDocument rtf;
    std::vector<QStringList> zipRows;
    bool shown = false;      // the kind's content could be read
};

// Case-insensitive match of the name's ending; the tail is read as Latin-1 text.
bool endsWith(const QString &name, const char *tail)
{
    return name.endsWith(QLatin1String(tail), Qt::CaseInsensitive);
}

// Ids with no control on the page are skipped, so one list of ids can be used in every display
// state.
void setShown(ViewDataInControls &page, std::initializer_list<int> ids, bool shown)
{
    for (int id : ids)
        if (QWidget *w = page.Control(id))
            w->setVisible(shown);
}

// Called with true before the worker starts and with false in the finishing closure, so the list
// and the Back and Save buttons cannot be used while a file is being extracted.
void setBusy(ViewDataInControls &page, bool busy)
{
    page.List()->setEnabled(!busy);
    for (int id : {BackButton, SaveButton})
        if (QWidget *w = page.Control(id))
            w->setEnabled(!busy);
    setShown(page, {PreviewProgress, PreviewStop, PreviewWait}, busy);
}

// Collapses the web view to zero size; this runs before every display and on every no-preview
// path.
void shrinkWebView(ViewDataInControls &page)
{
    if (QWidget *w = page.Control(WebView))
        w->resize(0, 0);
}

// Hides all content controls and leaves only the no-preview picture visible.
void showNoPreview(ViewDataInControls &page)
{
    setShown(page, {RichPreview, PreviewPlaceholder, PreviewPicture, ZipList, PreviewFrame}, false);
    setShown(page, {NoPreviewPicture}, true);
    shrinkWebView(page);
}

// Reads the written file for its kind (worker thread).
void readContent(PreviewOutcome &out)
{
    // Each case sets out.shown only when reading succeeds, so every early return leaves it false
    // and the display falls back to the no-preview picture.
    switch (out.kind) {
    case PreviewKind::Picture: {
        // Decoded only as one of the picture formats the name stands for, told by the content;
        // formats without a signature (TGA and the like) would take any bytes for a picture.
        static const QList<QByteArray> formats = {"jpeg", "jpg", "png", "bmp", "gif", "tif", "tiff", "ico", "dng"};
        // imageFormat reads the file's bytes to tell its format; a format missing from the list
        // above is never decoded.
        const QByteArray format = QImageReader::imageFormat(out.path);
        if (!formats.contains(format))
            return;
        QImageReader reader(out.path, format);
        // The format is fixed to the one checked above, so the reader does not detect a different
        // one from the content.
        reader.setDecideFormatFromContent(false);
        reader.setAutoTransform(true);
        // The size comes from the image header before decoding. For example, 20000 x 20000 is
        // 400,000,000 pixels, which is above 16384² = 268,435,456, so that picture is refused. An
        // invalid size still goes on to read(), and a null result then leaves shown false.
        const QSize size = reader.size();
        if (size.isValid() && qint64(size.width()) * size.height() > kMaxPicturePixels)
            return;
        out.picture = reader.read();
        out.shown = !out.picture.isNull();
        return;
    }
    case PreviewKind::RichText: {
        QFile file(out.path);
        // Files above 64 MiB (67,108,864 bytes) are not read at all.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRtfFileBytes)
            return;
        const QByteArray bytes = file.readAll();
        out.shown = ParseRtf(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), &out.rtf);
        return;
    }
    case PreviewKind::Zip: {
        CZipFile zip;
        zip.SetArchivePath(out.path);
        // A nonzero result means the archive could not be opened, so no rows are added.
        if (zip.OpenArchive() != 0)
            return;
        // Adds one row per directory entry, with cells in the order ZipRowCells gives them.
        for (size_t i = 0; i < zip.GetEntryCount(); ++i)
            out.zipRows.push_back(ZipRowCells(*zip.GetEntry(i)));
        out.shown = true;
        return;
    }
    case PreviewKind::None: return;
    }
}

void display(ViewDataInControls &page, PreviewOutcome &out)
{
    shrinkWebView(page);
    if (!out.shown) {
        showNoPreview(page);
        return;
    }
    switch (out.kind) {
    case PreviewKind::Picture: {
        auto *label = page.Control<QLabel>(PreviewPicture);
        // A label with no size yet (not laid out) uses the picture's own size, so nothing is
        // scaled. Pictures are only ever made smaller: for example, 4000x3000 in an 800x800 label
        // becomes 800x600 with the aspect ratio kept.
        const QSize room = label->size().isEmpty() ? out.picture.size() : label->size();
        QImage scaled = out.picture;
        if (scaled.width() > room.width() || scaled.height() > room.height())
            scaled = scaled.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        label->setPixmap(QPixmap::fromImage(scaled));
        setShown(page, {ZipList, RichPreview, NoPreviewPicture, PreviewPlaceholder}, false);
        setShown(page, {PreviewFrame, PreviewPicture}, true);
        break;
    }
    case PreviewKind::RichText: {
        auto *edit = page.Control<QTextEdit>(RichPreview);
        FillTextDocument(edit->document(), out.rtf);
        setShown(page, {PreviewPlaceholder, NoPreviewPicture, PreviewPicture, ZipList, PreviewFrame}, false);
        setShown(page, {RichPreview}, true);
        break;
    }
    case PreviewKind::Zip: {
        auto *list = page.Control<QTreeWidget>(ZipList);
        list->clear();
        QList<QTreeWidgetItem *> items;
        for (const QStringList &cells : out.zipRows) {
            auto *item = new QTreeWidgetItem(cells);
            // Columns 2 and 3 hold the actual and compressed sizes, so they are right-aligned.
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
            items << item;
        }
        list->addTopLevelItems(items);
        setShown(page, {RichPreview, PreviewPlaceholder, NoPreviewPicture, PreviewPicture, PreviewFrame}, false);
        setShown(page, {ZipList}, true);
        break;
    }
    case PreviewKind::None: showNoPreview(page); break;
    }
}

// The worker: extracts the file (when its kind asks for it) and reads what the display needs.
void PreviewThreadProc(QPointer<ViewDataInControls> page, std::atomic<int32_t> *cancel, const FileRecord *file,
                       PreviewOutcome *out)
{
    // A file written by an earlier preview never stands in for this one: the name is removed
    // first (a link is removed, never followed), so a failed extraction leaves nothing to show.
    const QString folder = RunTempFolder();
    // Without a temporary folder nothing is extracted and the outcome ends with nothing to show.
    if (folder.isEmpty()) {
        out->open = false;
        out->kind = PreviewKind::None;
        return;
    }
    ::unlink(QFile::encodeName(out->path).constData());
    // The progress callback runs on the worker and only posts to the GUI thread. The QPointer is
    // checked there because the page may already be gone when the queued call runs.
    const ExtractResult result = ExtractFoundFile(folder, *file, cancel, [page](int percent) {
        PostToGui([page, percent] {
            if (page)
                page->Control<QProgressBar>(PreviewProgress)->setValue(percent);
        });
    });
    out->path = result.path.isEmpty() ? out->path : result.path;
    // The extraction counts as cancelled if it reports so, or if Stop set the flag during the run.
    out->cancelled = result.cancelled || cancel->load() != 0;
    if (out->cancelled || !result.created) {
        out->open = false;
        out->kind = PreviewKind::None;
        return;
    }
    // For an open-only request the kind is None, so readContent returns without decoding anything.
    readContent(*out);
}
} // namespace

PreviewKind PreviewKindOf(const QString &name)
{
    // Names shorter than four characters have no kind. The "JPEG" tail has no dot, so both
    // "a.jpeg" and "ajpeg" count as pictures.
    if (name.size() < 4)
        return PreviewKind::None;
    for (const char *tail : {"JPEG", ".jpg", ".bmp", ".png", ".gif", ".tif", ".dng", ".ico"})
        if (endsWith(name, tail))
            return PreviewKind::Picture;
    if (endsWith(name, ".rtf"))
        return PreviewKind::RichText;
    if (endsWith(name, ".zip"))
        return PreviewKind::Zip;
    return PreviewKind::None;
}

QString PreviewTargetPath(const QString &name)
{
    const QString folder = RunTempFolder();
    // Empty when the run has no temporary folder; PreviewThreadProc then stops before writing
    // anything.
    return folder.isEmpty() ? QString() : JoinPath(folder, SafeFileName(name));
}

void FillTextDocument(QTextDocument *document, const RtfDocument &rtf)
{
    // Cleared first so text from an earlier preview never stays in the document.
    document->clear();
    QTextCursor cursor(document);
    bool first = true;
    for (const RtfParagraph &paragraph : rtf.paragraphs) {
        // A new block is started before every paragraph except the first, so n paragraphs give
        // exactly n blocks.
        if (!first)
            cursor.insertBlock();
        first = false;
        for (const RtfRun &run : paragraph.runs) {
            QTextCharFormat format;
            format.setFontWeight(run.bold ? QFont::Bold : QFont::Normal);
            format.setFontItalic(run.italic);
            format.setFontUnderline(run.underline);
            // Sizes are stored in half points, so 24 becomes 12 pt; 0 keeps the document's default
            // size.
            if (run.halfPoints > 0)
                format.setFontPointSize(run.halfPoints / 2.0);
            if (run.hasColor)
                format.setForeground(QColor::fromRgb(QRgb(0xFF000000u | run.color)));
            cursor.insertText(run.text, format);
        }
    }
}

QStringList ZipRowCells(const ZipEntry &entry)
{
    const DosTime d = DosTimeFields(entry.modifiedDate, entry.modifiedTime);
    std::tm tm = DosTm(d);
    QString date;
    // mktime normalises the fields and returns -1 when the time cannot be represented; the date
    // cell then stays empty.
    if (std::mktime(&tm) != time_t(-1)) {
        char text[128];
        // strftime returns 0 when the locale's "%c" text does not fit in 128 characters, which
        // also leaves the date empty.
        if (const size_t n = std::strftime(text, sizeof text, "%c", &tm))
            date = QString::fromLocal8Bit(text, qsizetype(n));
    }
    return {entry.NameText(), date, QString::number(entry.uncompressedSize), QString::number(entry.compressedSize)};
}

std::function<void(const QString &path)> &PreviewFileOpener()
{
    // The default opener; tests replace it through the returned reference.
    static std::function<void(const QString &)> opener = [](const QString &path) { OpenRecoveredFile(path); };
    return opener;
}

void StartPreview(ViewDataInControls &page, FileRecord *file, int openAfter)
{
    WorkerThread &slot = page.PreviewSlot();
    // Does nothing for a null file, while a preview is already running, or while the page is
    // closing.
    if (!file || page.PreviewRunning() || page.Closing())
        return;
    page.OpenAfterExtract = openAfter;
    // The cancel flag is cleared before the start, so a Stop from an earlier preview cannot cancel
    // this one.
    page.PreviewCancel = 0;
    setShown(page, {NoPreviewPicture, PreviewPlaceholder, PreviewPicture, RichPreview, ZipList, PreviewFrame}, false);
    page.Control<QProgressBar>(PreviewProgress)->setValue(0);
    // The busy page disables the list, which loses the keyboard; it comes back at the end.
    QPointer<QWidget> focus = page.focusWidget();
    setBusy(page, true);

    auto out = std::make_shared<PreviewOutcome>();
    const QString name = file->name.Text();
    // Opening skips decoding: the kind is None, and the file is only extracted and then handed to
    // the opener.
    out->kind = openAfter ? PreviewKind::None : PreviewKindOf(name);
    out->open = openAfter != 0;
    out->path = PreviewTargetPath(name);
    // With no opening and no previewable kind, the worker closure does nothing and the finish
    // shows the no-preview picture.
    const bool extract = openAfter || out->kind != PreviewKind::None;

    // The finishing closure returns early if the page has been destroyed in the meantime.
    QPointer<ViewDataInControls> guard(&page);
    std::atomic<int32_t> *cancel = &page.PreviewCancel;
    page.SetPreviewShowing(true);
    // The first closure runs on the worker; the second finishes the preview on the GUI thread.
    slot.Start(
        [guard, cancel, file, out, extract] {
            if (extract)
                PreviewThreadProc(guard, cancel, file, out.get());
        },
        [guard, out, focus] {
            if (!guard)
                return;
            ViewDataInControls &p = *guard;
            p.SetPreviewShowing(false);
            setBusy(p, false);
            if (focus && focus->isEnabled() && focus->isVisible())
                focus->setFocus(Qt::OtherFocusReason);
            // exchange(0) reads the flag and clears it for the next preview. A Stop that arrived
            // after the worker's last check still prevents the display and the opening.
            if (p.PreviewCancel.exchange(0) != 0)
                out->cancelled = true;
            if (out->cancelled) {
                out->kind = PreviewKind::None;
                out->open = false;
            }
            // A closing page gets its busy state undone, but nothing is opened or displayed.
            if (p.Closing())
                return;
            // The opener may be empty (for example when tests replace it), so it is checked before
            // it is called.
            if (out->open)
                if (auto &open = PreviewFileOpener())
                    open(out->path);
            if (out->kind == PreviewKind::None)
                showNoPreview(p);
            else
                display(p, *out);
            p.update();
        });
}

void StopPreview(ViewDataInControls &page)
{
    WorkerThread &slot = page.PreviewSlot();
    if (!slot.IsRunning())
        return;
    // The worker is paused while the question is open, so the extraction does not move on while
    // the user decides; it is resumed whatever the answer.
    slot.Control().Pause();
    ViewQuestionMsg box;
    box.MessageText = QStringLiteral("Do you want to stop this process. This may give you incomplete data.");
    // Only IDOK sets the flag. The worker reads it through the atomic pointer it was given, and
    // the finishing closure reads it again.
    if (box.DoModal() == IDOK)
        page.PreviewCancel = 1;
    slot.Control().Resume();
    page.update();
}
