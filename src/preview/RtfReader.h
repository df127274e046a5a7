// A small reader of rich text: paragraphs of runs with bold, italic, underline, font size and
// colour, from the bytes of an RTF file. Pictures, objects, tables and styles are skipped.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

struct RtfRun {
    QString text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int halfPoints = 0;       // font size in half points; 0 = the default
    bool hasColor = false;
    uint32_t color = 0;       // 0xRRGGBB
};

struct RtfParagraph {
    std::vector<RtfRun> runs;
};

struct RtfDocument {
    std::vector<RtfParagraph> paragraphs;
};

// Groups nested deeper than this keep the formatting of the group at the limit.
inline constexpr int kMaxRtfDepth = 200;
// Characters kept; the rest of a longer text is dropped.
inline constexpr size_t kMaxRtfCharacters = size_t(8) << 20;
// Runs and paragraphs kept with their formatting (a run that continues the format of the run
// before it joins that run); past them the rest of the text is one plain run, its paragraphs
// broken by line separators.
inline constexpr size_t kMaxRtfRuns = size_t(1) << 16;

// False when the bytes do not start with "{\rtf".
bool ParseRtf(const uint8_t *data, size_t size, RtfDocument *document);
