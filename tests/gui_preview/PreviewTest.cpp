// The preview area over the deleted pictures, rich text and archive of the volume.
#include "PreviewVolume.h"
#include "TestPaths.h"

#include <QApplication>
#include <QTableView>
#include <QTest>
#include <condition_variable>
#include <mutex>

using namespace ResultsControl;

TEST_F(PreviewTest, PicturesRichTextAndZipEntriesOfDeletedFiles)
{
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        page.resize(1080, 668);
        // Each picture format must show a 160x120 image whose centre pixel is close (within 12) to
        // red 250 and blue 30.
        for (const char *format : {"png", "bmp", "jpg"}) {
            const QString name = QStringLiteral("holiday-picture.") + QLatin1String(format);
            SCOPED_TRACE(qPrintable(name));
            ASSERT_TRUE(Preview(page, name));
            EXPECT_TRUE(Visible(page, PreviewPicture));
            EXPECT_TRUE(Visible(page, PreviewFrame));
            EXPECT_FALSE(Visible(page, NoPreviewPicture));
            const QImage shown = page.Control<QLabel>(PreviewPicture)->pixmap().toImage();
            ASSERT_EQ(shown.size(), QSize(160, 120));
            const QColor centre = shown.pixelColor(80, 60);
            EXPECT_NEAR(centre.red(), 250, 12);
            EXPECT_NEAR(centre.blue(), 30, 12);
            // The written copy is the deleted file's bytes.
            EXPECT_EQ(ReadFileBytes(PreviewTargetPath(name)), contents_.value(name));
        }
        // Pending events are processed so the screenshot shows the final layout.
        QCoreApplication::processEvents();
        EXPECT_TRUE(page.grab().save(QStringLiteral(NV_BUILD_DIR "/results_preview_picture.png"), "PNG"));

        ASSERT_TRUE(Preview(page, QStringLiteral("letter-text.rtf")));
        EXPECT_TRUE(Visible(page, RichPreview));
        EXPECT_FALSE(Visible(page, PreviewPicture));
        QTextDocument *doc = page.Control<QTextEdit>(RichPreview)->document();
        // The RTF gives two blocks; the first block's fragments are split by format to check that
        // exactly "bold" is bold and "italic" is italic.
        EXPECT_EQ(doc->blockCount(), 2);
        EXPECT_EQ(doc->firstBlock().text(), QStringLiteral("Plain bold and italic words."));
        QStringList bold, italic;
        for (auto it = doc->firstBlock().begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.charFormat().fontWeight() >= QFont::Bold)
                bold << f.text();
            if (f.charFormat().fontItalic())
                italic << f.text();
        }
        EXPECT_EQ(bold, QStringList{"bold"});
        EXPECT_EQ(italic, QStringList{"italic"});

        ASSERT_TRUE(Preview(page, QStringLiteral("bundle-archive.zip")));
        EXPECT_TRUE(Visible(page, ZipList));
        EXPECT_FALSE(Visible(page, RichPreview));
        auto *zip = page.Control<QTreeWidget>(ZipList);
        // Two entries are listed in archive order: first.txt with 1000 in column 2 and a column-3
        // value below 1000, then second.bin with 10.
        ASSERT_EQ(zip->topLevelItemCount(), 2);
        EXPECT_EQ(zip->topLevelItem(0)->text(0), "first.txt");
        EXPECT_EQ(zip->topLevelItem(0)->text(2), "1000");
        EXPECT_LT(zip->topLevelItem(0)->text(3).toInt(), 1000);
        EXPECT_FALSE(zip->topLevelItem(0)->text(1).isEmpty());
        EXPECT_EQ(zip->topLevelItem(1)->text(0), "second.bin");
        EXPECT_EQ(zip->topLevelItem(1)->text(2), "10");

        // Open extracts the archive and hands it to its program; the pane shows no listing.
        page.OnListOpen(RowNamed(page, QStringLiteral("bundle-archive.zip")));
        ASSERT_TRUE(WaitForPreviewEnd(page));
        EXPECT_EQ(opened_, QStringList{PreviewTargetPath(QStringLiteral("bundle-archive.zip"))});
        EXPECT_TRUE(Visible(page, NoPreviewPicture));
        EXPECT_FALSE(Visible(page, ZipList));
        BackYes(page);
    });
}

TEST_F(PreviewTest, TheCopyNeverGoesThroughALink)
{
    const QString target = PreviewTargetPath(QStringLiteral("holiday-picture.png"));
    // Names that climb with ".." still resolve inside the run's temp folder.
    EXPECT_TRUE(target.startsWith(RunTempFolder() + QStringLiteral("/")));
    EXPECT_EQ(QFileInfo(PreviewTargetPath(QStringLiteral("../up.png"))).path(), RunTempFolder());
    EXPECT_EQ(QFileInfo(PreviewTargetPath(QStringLiteral(".."))).path(), RunTempFolder());
    const QString outside = TempPath(QStringLiteral("outside.png"));
    ASSERT_TRUE(WriteFileBytes(outside, QByteArray("keep")));
    QFile::remove(target);
    // A link planted at the target points outside; the preview must replace it rather than write
    // through it.
    ASSERT_TRUE(QFile::link(outside, target));
    const QString stale = PreviewTargetPath(QStringLiteral("large-photo.jpg"));
    ASSERT_TRUE(testPicture().save(stale, "PNG"));
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        ASSERT_TRUE(Preview(page, QStringLiteral("holiday-picture.png")));
        EXPECT_TRUE(Visible(page, PreviewPicture));
        // The outside file keeps its bytes, and the target is no longer a link.
        EXPECT_EQ(ReadFileBytes(outside), QByteArray("keep"));
        EXPECT_FALSE(QFileInfo(target).isSymLink());

        BackYes(page);
    });
}

TEST_F(PreviewTest, AnExtractionThatWritesNothingShowsNoOlderFile)
{
    // The deleted picture's first cluster is moved past the end of the volume: its extraction
    // makes no file.
    const QString name = QStringLiteral("holiday-picture.bmp");
    // The deleted entry's name bytes are located in the raw image.
    const qsizetype at = ReadFileBytes(image_).indexOf(QByteArray("\xE5" "OLIDA~1BMP\x20", 12));
    ASSERT_GE(at, 0);
    // The match must fall on a 32-byte boundary.
    ASSERT_EQ(at % 32, 0);
    {
        QFile image(image_);
        ASSERT_TRUE(image.open(QIODevice::ReadWrite));
        ASSERT_TRUE(image.seek(at + 0x14));
        ASSERT_EQ(image.write(QByteArray("\xFF\x0F", 2)), 2);
    }
    // The volume is reloaded and rescanned so the results list reflects the changed entry.
    ASSERT_TRUE(UseVolumeImage(image_, QStringLiteral("FAT32")));
    ASSERT_TRUE(RunDeletedScan());
    // A picture of that name from an earlier run.
    const QString older = PreviewTargetPath(name);
    ASSERT_TRUE(testPicture().save(older, "BMP"));
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // The PNG is previewed first so the picture pane is showing when the failing extraction
        // runs.
        ASSERT_TRUE(Preview(page, QStringLiteral("holiday-picture.png")));
        ASSERT_TRUE(Visible(page, PreviewPicture));
        ASSERT_TRUE(Preview(page, name));
        EXPECT_TRUE(Visible(page, NoPreviewPicture));
        EXPECT_FALSE(Visible(page, PreviewPicture));
        // The earlier run's file of the same name is removed, not shown.
        EXPECT_FALSE(QFileInfo::exists(older));
        BackYes(page);
    });
}

TEST_F(PreviewTest, StopAnsweredYesEndsALongPreview)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, release = false;
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // The first read of the preview waits until the question has been answered.
        SetSectorIoFaultForTesting([&](const QString &, uint64_t, size_t, bool) {
            std::unique_lock lock(mutex);
            held = true;
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            return false;
        });
        for (bool yes : {false, true}) {
            SCOPED_TRACE(yes ? "Yes" : "No");
            {
                std::lock_guard lock(mutex);
                // Both flags are reset under the lock before each round.
                held = release = false;
            }
            page.List()->SelectRow(RowNamed(page, QStringLiteral("large-photo.jpg")));
            ASSERT_TRUE(page.PreviewRunning());
            // Stop is only clicked once the worker is blocked in a read, so it always hits a
            // running preview.
            ASSERT_TRUE(WaitUntil([&] {
                std::lock_guard lock(mutex);
                return held;
            }));
            QString question;
            // The answer is armed before the click because Stop raises a modal question; its text
            // is captured for the check.
            AnswerQuestion(yes ? IDOK : IDCANCEL, &question);
            page.Control<QAbstractButton>(PreviewStop)->click();
            EXPECT_EQ(question, "Do you want to stop this process. This may give you incomplete data.");
            {
                std::lock_guard lock(mutex);
                // The blocked read is released only after the question has been answered.
                release = true;
            }
            cv.notify_all();
            ASSERT_TRUE(WaitForPreviewEnd(page));
            // In both rounds the cancel flag is back at 0 once the preview ends.
            EXPECT_EQ(page.PreviewCancel.load(), 0);
            if (yes) {
                EXPECT_TRUE(Visible(page, NoPreviewPicture));
            }
            const qint64 written = QFileInfo(PreviewTargetPath(QStringLiteral("large-photo.jpg"))).size();
            // Yes leaves a copy shorter than the file; No lets the preview finish, so the copy
            // matches byte for byte.
            if (yes)
                EXPECT_LT(written, contents_.value(QStringLiteral("large-photo.jpg")).size());
            else
                EXPECT_EQ(ReadFileBytes(PreviewTargetPath(QStringLiteral("large-photo.jpg"))),
                          contents_.value(QStringLiteral("large-photo.jpg")));
            // Another preview is run to completion so the next round starts from an idle pane.
            page.List()->SelectRow(RowNamed(page, QStringLiteral("letter-text.rtf")));
            ASSERT_TRUE(WaitForPreviewEnd(page));
        }
        // The hook is cleared so later reads are not held.
        SetSectorIoFaultForTesting({});
        BackYes(page);
    });
}

TEST(PreviewKinds, ByTheLastFourCharacters)
{
    const struct {
        const char *name;
        PreviewKind kind;
    } cases[] = {
        {"photo.jpeg", PreviewKind::Picture}, {"photo.JPG", PreviewKind::Picture}, {"a.Png", PreviewKind::Picture},
        {"x.bmp", PreviewKind::Picture},      {"x.gif", PreviewKind::Picture},     {"scan.tif", PreviewKind::Picture},
        {"raw.DNG", PreviewKind::Picture},    {"fav.ico", PreviewKind::Picture},   {"photo.jpe", PreviewKind::None},
        {"a.tiff", PreviewKind::None},        {"doc.RTF", PreviewKind::RichText},  {"b.zip", PreviewKind::Zip},
        {".zip", PreviewKind::Zip},           {"zip", PreviewKind::None},          {"a.txt", PreviewKind::None},
    };
    // The kind comes from the last four characters, ignoring case: "jpeg" and ".zip" count, "tiff"
    // and ".jpe" do not, and "zip" is too short to match.
    for (const auto &c : cases)
        EXPECT_EQ(PreviewKindOf(QString::fromLatin1(c.name)), c.kind) << c.name;
}

TEST_F(PreviewTest, TheListHasTheKeyboardAgainWhenAPreviewEnds)
{
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        page.activateWindow();
        QTableView *report = page.List()->ReportView();
        report->setFocus();
        QCoreApplication::processEvents();
        // The list must hold the keyboard before the click so the check after the preview means
        // focus came back.
        ASSERT_EQ(QApplication::focusWidget(), report);
        for (const char *name : {"holiday-picture.png", "read-me-first.txt"}) {
            SCOPED_TRACE(name);
            // A click on the row starts the preview, which holds the list while it runs.
            const int row = RowNamed(page, QString::fromLatin1(name));
            ASSERT_GE(row, 0);
            const QRect cell = report->visualRect(report->model()->index(row, 1));
            // Clicking the cell in column 1 selects the row and starts its preview.
            QTest::mouseClick(report->viewport(), Qt::LeftButton, {}, cell.center());
            ASSERT_TRUE(WaitForPreviewEnd(page));
            QCoreApplication::processEvents();
            // The list is disabled while a preview runs and must be enabled again, with focus,
            // once it ends.
            EXPECT_TRUE(page.List()->isEnabled());
            ASSERT_EQ(QApplication::focusWidget(), report);
            // F2 reaches the list: the name is edited.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_F2);
            ASSERT_TRUE(page.List()->IsEditing());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QCoreApplication::processEvents();
            EXPECT_FALSE(page.List()->IsEditing());
            // Focus is put back on the list for the next name.
            report->setFocus();
        }
        BackYes(page);
    });
}
