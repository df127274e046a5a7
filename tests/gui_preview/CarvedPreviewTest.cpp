// The preview of files found by their content: the results of a partition search's range entry
// over a range without any file system.
#include "support/ExtractTestSupport.h"
#include "support/ResultsTestSupport.h"
#include "engine/carve/CarveScan.h"
#include "gui/common/PageFlow.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "gui/pages/PreviewPane.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"

#include <QFile>
#include <QLabel>
#include <QTreeWidget>

using namespace ResultsControl;

namespace {

// One fixture file found by content: the folder under "Found by type", the listed name, and its
// expected SHA-256 as hex text.
struct CarvedFile {
    QString folder, name, sha;
};

class CarvedPreviewTest : public ResultsPageTest {
protected:
    void SetUp() override
    {
        ResultsPageTest::SetUp();
        image_ = FixturePath(QStringLiteral("carve-raw.img"));
        // Without the fixture, setup stops here, and the test's NV_REQUIRE_FIXTURE skips it.
        if (!QFile::exists(image_))
            return;
        // The sidecar TSV beside the image describes each carved file on one line with seven
        // tab-separated columns.
        QFile t(image_ + QStringLiteral(".carve.tsv"));
        ASSERT_TRUE(t.open(QIODevice::ReadOnly));
        while (!t.atEnd()) {
            const QStringList p = QString::fromUtf8(t.readLine()).trimmed().split(QLatin1Char('\t'));
            ASSERT_EQ(p.size(), 7);
            // Column 4 gives the folder and column 3 the hash; the name is "f" plus column 1, a
            // dot, and column 5, so "12" and "jpg" give "f12.jpg".
            files_.push_back({p[4], QStringLiteral("f%1.%2").arg(p[1], p[5]), p[3]});
        }
        UseWholeImageAsDisk(image_, QStringLiteral("FAT32"));
        HeadlessAnalysisPage search;
        // The partition search runs first, and the files-by-content scan over its range must then
        // finish exactly once.
        RunHeadlessPartitionSearch(false, search);
        HeadlessAnalysisPage content;
        RunHeadlessFilesByContent(content);
        ASSERT_EQ(content.ScanDone.load(), 1);
        InstallPageFlow();
        // Opening a previewed file is replaced with a no-op so no outside program is started.
        PreviewFileOpener() = [](const QString &) {};
    }
    void TearDown() override
    {
        // The stub is cleared and the records freed so later tests start without them.
        PreviewFileOpener() = {};
        FreePartitionRecords();
        ResultsPageTest::TearDown();
    }

    // The first file of the fixture in folder with the extension.
    const CarvedFile *First(const QString &folder, const QString &extension) const
    {
        // Returns the first matching file in TSV order, or nullptr; the match is case-sensitive,
        // and the leading dot keeps "xjpg" from matching "jpg".
        for (const CarvedFile &f : files_)
            if (f.folder == folder && f.name.endsWith(QLatin1Char('.') + extension))
                return &f;
        return nullptr;
    }

    // Lists the file's folder, selects its row and waits for the preview to end; the preview's
    // copy is the file, byte for byte.
    static void Preview(ViewDataInControls &page, const CarvedFile &file)
    {
        QTreeWidgetItem *folder = TreeItem(page, QStringLiteral("Found by type/") + file.folder);
        ASSERT_NE(folder, nullptr) << qPrintable(file.folder);
        ClickLabel(page, folder);
        // The folder's listing must finish before its rows can be searched by name.
        ASSERT_TRUE(WaitForIdle(page));
        const int row = RowNamed(page, file.name);
        ASSERT_GE(row, 0) << qPrintable(file.name);
        page.List()->SelectRow(row);
        // A visible progress bar is taken as proof that selecting the row started a preview.
        EXPECT_FALSE(page.Control(PreviewProgress)->isHidden()) << "no preview started for " << qPrintable(file.name);
        // The preview counts as ended only when it is no longer running and its progress bar is
        // hidden, within two minutes.
        ASSERT_TRUE(WaitUntil([&] { return !page.PreviewRunning() && page.Control(PreviewProgress)->isHidden(); },
                              120000));
        // The preview's written copy must hash to the TSV's SHA-256.
        EXPECT_EQ(FileSha256(PreviewTargetPath(file.name)), file.sha.toLatin1()) << qPrintable(file.name);
    }

    QString image_;
    std::vector<CarvedFile> files_;
};

TEST_F(CarvedPreviewTest, AJpegAndAZipFoundByTheirContentArePreviewed)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const CarvedFile *jpeg = First(QStringLiteral("JPEG"), QStringLiteral("jpg"));
    const CarvedFile *zip = First(QStringLiteral("ZIP"), QStringLiteral("zip"));
    // Both a JPEG and a ZIP must appear in the fixture's list.
    ASSERT_TRUE(jpeg && zip);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        page.resize(1080, 668);
        Preview(page, *jpeg);
        EXPECT_TRUE(page.Control(PreviewPicture)->isVisible());
        EXPECT_FALSE(page.Control(NoPreviewPicture)->isVisible());
        const QImage shown = page.Control<QLabel>(PreviewPicture)->pixmap().toImage();
        EXPECT_FALSE(shown.isNull());
        EXPECT_GT(shown.width(), 1);

        Preview(page, *zip);
        EXPECT_TRUE(page.Control(ZipList)->isVisible());
        // At least one archive entry is listed for the carved ZIP.
        EXPECT_GE(page.Control<QTreeWidget>(ZipList)->topLevelItemCount(), 1);
        BackYes(page);
    });
}

}  // namespace
