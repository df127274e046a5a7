// Every input of the worker choice against the choice written out as a tree of conditions, and
// which choices the log worker runs in place of the scan.
#include "engine/Analysis.h"
#include "engine/FileSystemKind.h"
#include "support/TestSupport.h"

#include <QStringList>

namespace {
using K = AnalysisWorkerKind;

// The choice as nested conditions, one branch per file system.
AnalysisWorkerChoice treeChoice(const WizardModeState &modes, const QString &fileSystemName, const QString &text)
{
    // Fields left unset keep their defaults. This matters because the test compares nullness of
    // the labels too.
    AnalysisWorkerChoice c;
    const QString total = PaddedCaption(QStringLiteral("Total Size"), 29);
    const QString sector = PaddedCaption(QStringLiteral("Current Sector"), 29);
    const bool log = modes.LoadLogMode != 0;
    const bool partition = modes.PartitionMode != 0, formatted = modes.FormattedMode != 0;
    const int pass = modes.PartitionPass;
    // Imaging wins over every other mode, text and file system, including unknown names.
    if (modes.CreateImageMode) {
        c.imaging = true;
        c.worker = K::DiskImage;
        c.clockRuns = true;
        c.picture = QStringLiteral("Step-3.bmp");
        c.helpText = QStringLiteral("Tandrel is creating disk image.\nPlease select respective recovery mode "
                                    "for data recovery once imaging is completed.");
        c.sizeLabel = sector;
        c.folderLabel = PaddedCaption(QStringLiteral("Size Copied"), 29);
        c.hideStepText = true;
        c.hideFileCount = true;
        return c;
    }
    c.picture = QStringLiteral("Step-2.bmp");
    // The help text and picture are set for every input that is not imaging, even one that ends
    // with no worker. The partition first pass outranks formatted, and formatted outranks the
    // deleted-data text.
    if (partition && pass == 0)
        c.helpText = QStringLiteral("Tandrel is doing deep analysis for deleted/lost/re-partitioned partitions.");
    else if (formatted)
        c.helpText = QStringLiteral("Tandrel is doing deep analysis for formatted data.");
    else
        c.helpText = QStringLiteral("Tandrel is quickly analysing for deleted files and folders.");
    // The content pass is chosen before the file system is parsed, so any name, even an unknown
    // one, gets it.
    if (partition && pass == 1 && text == QLatin1String("Files by content")) {
        c.worker = K::FilesByContent;
        c.clockRuns = true;
        c.sizeLabel = log ? total : sector;
        c.hideStepText = true;
        return c;
    }
    // The parse is exact, so names like "fat32" or "exFAT" match no branch and keep the default
    // worker with the clock off.
    const FileSystemKind kind = FileSystemKindOf(fileSystemName);
    if (kind == FileSystemKind::Ntfs) {
        c.clockRuns = true;
        // The NTFS partition second pass ignores formatted mode and sets no labels.
        if (partition && pass == 1) {
            c.worker = K::NtfsPartitionPass;
        } else if (!formatted && !partition) {
            c.worker = K::NtfsDeletedScan;
            c.sizeLabel = total;
            c.hideStepText = true;
            c.loadMftRunList = true;
        } else {
            c.worker = K::NtfsCarving;
            // Log mode swaps the index caption for total size and hides the step text.
            c.sizeLabel = log ? total : PaddedCaption(QStringLiteral("Indexes Found"), 28);
            c.hideStepText = log;
            c.advancePartitionPass = partition;
        }
    } else if (IsFatKind(kind)) {
        c.clockRuns = true;
        // A FAT partition pass above 1 gives no worker, yet the clock still runs.
        if (partition && (pass == 0 || pass == 1)) {
            c.worker = K::FatPartitionScan;
            c.sizeLabel = log ? total : sector;
            c.advancePartitionPass = pass == 0;
        } else if (partition) {
            c.worker = K::None;
        } else if (formatted) {
            c.worker = K::FatFormattedScan;
            c.sizeLabel = log ? total : sector;
        } else {
            c.worker = K::FatDeletedScan;
            c.sizeLabel = total;
            c.hideStepText = true;
        }
    } else if (kind == FileSystemKind::ExFat) {
        c.clockRuns = true;
        if (!formatted && !partition) {
            c.worker = K::ExFatDeletedScan;
            c.sizeLabel = total;
            c.hideStepText = true;
        } else if (formatted && !partition) {
            c.worker = K::ExFatFormattedScan;
            c.sizeLabel = log ? total : sector;
        } else if (partition && pass == 0) {
            c.worker = K::FatPartitionScan;
            c.sizeLabel = log ? total : sector;
            c.advancePartitionPass = true;
        } else if (partition && pass == 1) {
            c.worker = K::ExFatDeletedScan;
            c.sizeLabel = total;
            c.hideStepText = true;
        }
    }
    return c;
}

// The scans that read the log while one is loaded; the partition scan on its first pass only.
K runsWith(const WizardModeState &modes, K worker)
{
    // Without a loaded log every kind runs as itself.
    if (!modes.LoadLogMode)
        return worker;
    switch (worker) {
    case K::FatDeletedScan:
    case K::FatFormattedScan:
    case K::ExFatDeletedScan:
    case K::ExFatFormattedScan:
    case K::NtfsDeletedScan:
    case K::NtfsCarving:
    case K::FilesByContent:
        return K::LoadAnalysisLog;
    case K::FatPartitionScan:
        // Pass 0 and pass 2 give the log worker, and pass 1 runs the scan itself.
        return modes.PartitionPass != 1 ? K::LoadAnalysisLog : worker;
    default:
        return worker;
    }
}
}  // namespace

TEST(WorkerChoiceRowsTest, EveryInputGivesTheChoiceOfTheConditions)
{
    // "exFAT" and "fat32" test that other-case spellings match no file system. The nine names,
    // three formatted values (2 testing any nonzero value), two partition, three pass, two image,
    // two log and three texts give every combination.
    const QStringList systems = {"FAT12", "FAT16", "FAT32", "NTFS", "EXFAT", "UNKNOWN", "", "fat32", "exFAT"};
    const QStringList texts = {QString(), "Files by content", "File System 1 - FAT32"};
    int inputs = 0;
    for (const QString &fs : systems)
        for (int formatted : {0, 1, 2})
            for (int partition : {0, 1})
                for (int pass : {0, 1, 2})
                    for (int image : {0, 1})
                        for (int log : {0, 1})
                            for (const QString &text : texts) {
                                WizardModeState m;
                                m.FormattedMode = formatted;
                                m.PartitionMode = partition;
                                m.PartitionPass = pass;
                                m.CreateImageMode = image;
                                m.LoadLogMode = log;
                                const AnalysisWorkerChoice want = treeChoice(m, fs, text);
                                const AnalysisWorkerChoice c = ChooseAnalysisWorker(m, FileSystemKindOf(fs), text);
                                SCOPED_TRACE(testing::Message() << qPrintable(fs) << " f" << formatted << " p" << partition
                                                                << " pass" << pass << " i" << image << " log" << log
                                                                << " '" << qPrintable(text) << "'");
                                ++inputs;
                                EXPECT_EQ(c.worker, want.worker);
                                EXPECT_EQ(LogStandsInFor(c.worker, m, m.PartitionPass) ? AnalysisWorkerKind::LoadAnalysisLog : c.worker,
                                          runsWith(m, want.worker));
                                EXPECT_EQ(c.imaging, want.imaging);
                                EXPECT_EQ(c.clockRuns, want.clockRuns);
                                EXPECT_EQ(c.picture, want.picture);
                                EXPECT_EQ(c.helpText, want.helpText);
                                EXPECT_EQ(c.sizeLabel, want.sizeLabel);
                                EXPECT_EQ(c.sizeLabel.isNull(), want.sizeLabel.isNull());
                                EXPECT_EQ(c.folderLabel, want.folderLabel);
                                EXPECT_EQ(c.folderLabel.isNull(), want.folderLabel.isNull());
                                EXPECT_EQ(c.hideStepText, want.hideStepText);
                                EXPECT_EQ(c.hideFileCount, want.hideFileCount);
                                EXPECT_EQ(c.loadMftRunList, want.loadMftRunList);
                                EXPECT_EQ(c.advancePartitionPass, want.advancePartitionPass);
                                // Returning at the first failure keeps the trace on the first
                                // input that fails.
                                if (testing::Test::HasFailure())
                                    return;
                            }
    // 9 * 3 * 2 * 3 * 2 * 2 * 3 = 1944, so no loop was skipped.
    EXPECT_EQ(inputs, 9 * 3 * 2 * 3 * 2 * 2 * 3);
}

// The worker a kind runs as: the log worker in place of a reading scan while a log is loaded,
// the partition scan's second pass and the others themselves.
TEST(WorkerChoiceRowsTest, TheLogWorkerStandsInForTheScansThatReadTheLog)
{
    WizardModeState m;
    // With default modes no log is loaded, so no kind value from 0 through LoadAnalysisLog is
    // replaced.
    for (int k = 0; k <= int(K::LoadAnalysisLog); ++k)
        EXPECT_FALSE(LogStandsInFor(K(k), m, 0)) << k;
    m.LoadLogMode = 1;
    for (int k = 0; k <= int(K::LoadAnalysisLog); ++k)
        for (int pass : {0, 1}) {
            m.PartitionPass = pass;
            // The pass is set in the modes and also passed as the argument, so runsWith and
            // LogStandsInFor see the same pass.
            EXPECT_EQ(LogStandsInFor(K(k), m, pass), runsWith(m, K(k)) != K(k)) << k << " pass " << pass;
        }
    EXPECT_TRUE(LogStandsInFor(K::FatPartitionScan, m, 0));
    EXPECT_FALSE(LogStandsInFor(K::FatPartitionScan, m, 1));
    EXPECT_FALSE(LogStandsInFor(K::NtfsPartitionPass, m, 1));
    EXPECT_FALSE(LogStandsInFor(K::DiskImage, m, 0));
}
