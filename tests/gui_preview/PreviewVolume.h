// A FAT volume made with mkfs.fat and mtools whose pictures, rich text and ZIP archive were
// deleted before the scan, as the source of a results page.
#pragma once
#include "support/ExtractTestSupport.h"
#include "support/ResultsTestSupport.h"
#include "gui/common/PageFlow.h"
#include "diskio/SectorReader.h"
#include "gui/pages/PreviewPane.h"
#include "gui/pages/ResultsLaunchers.h"
#include "platform/Paths.h"
#include "preview/RtfReader.h"
#include "saving/SafeName.h"

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTreeWidget>
#include <condition_variable>
#include <mutex>

using namespace ResultsControl;

namespace previewvolume {
inline const char rtfText[] = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Plain \\b bold\\b0  and \\i italic\\i0  words.\\par "
                       "Second line.}";

inline bool run(const QString &program, const QStringList &args, const QString &folder = {})
{
    QProcess p;
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << qPrintable(program) << ": " << p.readAllStandardError().constData();
        return false;
    }
    return true;
}

inline QImage testPicture()
{
    QImage image(160, 120, QImage::Format_RGB32);
    image.fill(QColor(20, 90, 200));
    QPainter painter(&image);
    painter.fillRect(40, 30, 80, 60, QColor(250, 200, 30));
    return image;
}

// The files copied onto the volume (then deleted): name -> bytes.
inline std::vector<std::pair<QString, QByteArray>> volumeFiles(const QString &work)
{
    std::vector<std::pair<QString, QByteArray>> files;
    for (const char *format : {"png", "bmp", "jpg"}) {
        const QString path = work + QStringLiteral("/picture.") + QLatin1String(format);
        EXPECT_TRUE(testPicture().save(path, format));
        files.emplace_back(QStringLiteral("holiday-picture.") + QLatin1String(format), ReadFileBytes(path));
    }
    files.emplace_back(QStringLiteral("letter-text.rtf"), QByteArray(rtfText));
    // An archive of two members, made by zip.
    WriteFileBytes(work + QStringLiteral("/zipped/first.txt"), QByteArray(1000, 'a'));
    WriteFileBytes(work + QStringLiteral("/zipped/second.bin"), QByteArray("0123456789"));
    EXPECT_TRUE(run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-X"), QStringLiteral("../bundle.zip"),
                                            QStringLiteral("first.txt"), QStringLiteral("second.bin")},
                    work + QStringLiteral("/zipped")));
    files.emplace_back(QStringLiteral("bundle-archive.zip"), ReadFileBytes(work + QStringLiteral("/bundle.zip")));
    // Long enough for several pieces of the copy.
    QByteArray big(6 << 20, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i * 7);
    files.emplace_back(QStringLiteral("large-photo.jpg"), big);
    return files;
}
} // namespace previewvolume
using namespace previewvolume;

class PreviewTest : public ResultsPageTest {
protected:
    void SetUp() override
    {
        ResultsPageTest::SetUp();
        BadSectorChoice = 3;
        const QString work = TempPath(QStringLiteral("work"));
        QDir().mkpath(work);
        image_ = TempPath(QStringLiteral("preview.img"));
        ASSERT_TRUE(run(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), QStringLiteral("-F"), QStringLiteral("32"),
                                                     QStringLiteral("-s"), QStringLiteral("1"), image_,
                                                     QStringLiteral("40960")}));
        // A live file first in the root folder.
        const QString notes = work + QStringLiteral("/read-me-first.txt");
        ASSERT_TRUE(WriteFileBytes(notes, QByteArray("notes")));
        ASSERT_TRUE(run(QStringLiteral("mcopy"), {QStringLiteral("-i"), image_, notes, QStringLiteral("::/read-me-first.txt")}));
        QStringList deleted;
        for (const auto &[name, bytes] : volumeFiles(work)) {
            const QString local = work + QStringLiteral("/") + name;
            ASSERT_TRUE(WriteFileBytes(local, bytes));
            ASSERT_TRUE(run(QStringLiteral("mcopy"), {QStringLiteral("-i"), image_, local, QStringLiteral("::/") + name}));
            contents_.insert(name, bytes);
            deleted << QStringLiteral("::/") + name;
        }
        // A live folder with a live picture and a deleted one.
        ASSERT_TRUE(run(QStringLiteral("mmd"), {QStringLiteral("-i"), image_, QStringLiteral("::/Albums")}));
        for (const char *name : {"summer-beach.png", "winter-beach.png"}) {
            const QString local = work + QStringLiteral("/") + QLatin1String(name);
            ASSERT_TRUE(testPicture().save(local, "PNG"));
            ASSERT_TRUE(run(QStringLiteral("mcopy"),
                            {QStringLiteral("-i"), image_, local, QStringLiteral("::/Albums/") + QLatin1String(name)}));
            contents_.insert(QLatin1String(name), ReadFileBytes(local));
        }
        deleted << QStringLiteral("::/Albums/winter-beach.png");
        // Deleted once all are there, the folder too, so that none takes the entries or clusters of
        // another: a name made after a deletion takes the deleted entries and with them a long name.
        for (const QString &name : deleted)
            ASSERT_TRUE(run(QStringLiteral("mdel"), {QStringLiteral("-i"), image_, name}));
        ASSERT_TRUE(UseVolumeImage(image_, QStringLiteral("FAT32")));
        ASSERT_TRUE(RunDeletedScan());
        InstallPageFlow();
        PreviewFileOpener() = [this](const QString &path) { opened_ << path; };
    }
    void TearDown() override
    {
        SetSectorIoFaultForTesting({});
        PreviewFileOpener() = {};
        ResultsPageTest::TearDown();
    }

    // Selects the row of name and waits for its preview to end.
    static bool Preview(ViewDataInControls &page, const QString &name)
    {
        const int row = RowNamed(page, name);
        EXPECT_GE(row, 0) << qPrintable(name);
        if (row < 0)
            return false;
        // The preview starts within the selection; its end shows once the GUI thread has run it.
        page.List()->SelectRow(row);
        EXPECT_FALSE(page.Control(PreviewProgress)->isHidden()) << "no preview started for " << qPrintable(name);
        return WaitForPreviewEnd(page);
    }
    // Waits until the preview worker has ended and the GUI thread has shown its outcome (the
    // worker's end alone leaves the page busy until then).
    static bool WaitForPreviewEnd(ViewDataInControls &page)
    {
        return WaitUntil([&] { return !page.PreviewRunning() && page.Control(PreviewProgress)->isHidden(); }, 120000);
    }
    static bool Visible(ViewDataInControls &page, int id) { return page.Control(id)->isVisible(); }

    QString image_;
    QHash<QString, QByteArray> contents_;
    QStringList opened_;
};

