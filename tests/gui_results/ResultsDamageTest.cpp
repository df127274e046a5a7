// The results browser of a source read with its map: each file on the map's bad areas is marked
// in its row, before anything is saved.
#include "support/ResultsTestSupport.h"
#include "support/FatTestSupport.h"
#include "TestPaths.h"
#include "diskio/RescueMap.h"
#include "diskio/SectorReader.h"
#include "saving/HeadlessRun.h"
#include "gui/pages/SearchDialog.h"
#include "support/ModalHelper.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTreeWidgetItemIterator>
#include <QIcon>
#include <QStandardPaths>
#include <map>

namespace {
const QString kFailingMedia = QStringLiteral(NV_SOURCE_DIR "/tests/diskio_rescue/failing_media.sh");

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Asks for every row's measure and waits until all came back.
bool WaitForMeasures(ResultsListModel *m)
{
    for (int row = 0; row < m->RowCount(); ++row)
        m->UnreadableBytesAt(row);
    return WaitUntil([m] {
        for (int row = 0; row < m->RowCount(); ++row)
            if (!m->UnreadableMeasured(row))
                return false;
        return true;
    });
}
}

// A FAT32 volume with bad areas in three of its five files (and one in its second FAT), read
// with a map marking them '-': the rows of those files show the warning icon and their bytes
// on bad sectors in the name's tooltip; the clean files keep their own icon and plain tooltip.
TEST_F(ResultsPageTest, FilesOnTheMapsBadAreasAreMarkedInTheirRows)
{
    for (const char *tool : {"mkfs.fat", "mcopy", "python3"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    const QString d = temp_.path();
    const ProgramResult made = RunProgram(kFailingMedia, {QStringLiteral("make"), d}, {}, {}, 60000);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    const QString image = d + QStringLiteral("/volume.img");
    const QByteArray volume = ReadAll(image);
    ASSERT_FALSE(volume.isEmpty());
    RescueMap map = RescueMap::Fresh(uint64_t(volume.size()), '+');
    for (const QByteArray &line : ReadAll(d + QStringLiteral("/bad.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 2)
            map.Mark(uint64_t(w[0].toLongLong()), uint64_t(w[1].toLongLong()), '-');
    }
    const QString mapPath = d + QStringLiteral("/areas.map");
    ASSERT_TRUE(SaveRescueMapFile(mapPath, map));
    // Each file's bytes in the bad areas, from where its own bytes lie in the volume.
    std::map<QString, qint64> bad;
    for (const char *name : {"big.bin", "mid.bin", "small.bin", "clean1.bin", "clean2.bin"}) {
        const QByteArray original = ReadAll(d + QLatin1Char('/') + QLatin1String(name));
        const qsizetype at = volume.indexOf(original.left(4096));
        ASSERT_GE(at, 0) << name;
        qint64 n = 0;
        for (const RescueArea &a : map.AreasOf('-'))
            n += std::max<qint64>(0, std::min<qint64>(qint64(a.pos + a.size), at + original.size()) -
                                         std::max<qint64>(qint64(a.pos), at));
        bad[QString::fromLatin1(name)] = n;
    }
    ASSERT_GT(bad["big.bin"], 0);
    ASSERT_EQ(bad["clean1.bin"], 0);

    UseImageSource(image, 0, uint64_t(volume.size()) / 512 - 1, QStringLiteral("FAT32"));
    SetSourceMapFile(mapPath);
    HeadlessAnalysisPage analysis;
    QString error;
    ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, analysis, &error)) << qPrintable(error);
    ASSERT_FALSE(SourceMapFile().isEmpty());

    const qint64 warning = ResultsListModel::DamagedIcon().cacheKey();
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        ResultsListModel *m = page.ListModel();
        // The rows are measured on the measurer's thread, their marks set when the measures
        // come back; the page's thread goes on meanwhile.
        ASSERT_TRUE(WaitForMeasures(m));
        int seen = 0;
        for (int row = 0; row < m->RowCount(); ++row) {
            const QString name = m->index(row, NameColumn).data().toString();
            const auto it = bad.find(name.toLower());
            if (it == bad.end())
                continue;
            ++seen;
            SCOPED_TRACE(qPrintable(name));
            const QString tip = m->index(row, NameColumn).data(Qt::ToolTipRole).toString();
            const qint64 icon = m->index(row, NameColumn).data(Qt::DecorationRole).value<QIcon>().cacheKey();
            // The Part's cells stay as they are.
            EXPECT_EQ(Cell(page, row, TypeColumn), "File");
            EXPECT_EQ(Cell(page, row, SizeColumn),
                      QString::number(ReadAll(d + QLatin1Char('/') + it->first).size()));
            EXPECT_EQ(m->UnreadableBytesAt(row), uint64_t(it->second));
            if (it->second) {
                EXPECT_EQ(tip, name + QStringLiteral("\n%1 bytes on sectors that could not be read").arg(it->second));
                EXPECT_EQ(icon, warning);
            } else {
                EXPECT_EQ(tip, name);
                EXPECT_NE(icon, warning);
            }
        }
        EXPECT_EQ(seen, 5);
        BackYes(page);
    });
    SetSourceMapFile(QString());
}

// Without a map no row is measured or marked.
TEST_F(ResultsPageTest, WithoutAMapNoRowIsMarked)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        ResultsListModel *m = page.ListModel();
        const qint64 warning = ResultsListModel::DamagedIcon().cacheKey();
        ASSERT_GT(m->RowCount(), 0);
        for (int row = 0; row < m->RowCount(); ++row) {
            EXPECT_EQ(m->UnreadableBytesAt(row), 0u);
            EXPECT_EQ(m->index(row, NameColumn).data(Qt::ToolTipRole).toString(), m->index(row, NameColumn).data().toString());
            EXPECT_NE(m->index(row, NameColumn).data(Qt::DecorationRole).value<QIcon>().cacheKey(), warning);
        }
        BackYes(page);
    });
}

// A FAT32 volume whose folder DEEP has its last directory cluster on a bad area and whose files
// of MANY mostly have their data there: the folder's row is marked as a file's is, clean folders
// are not, and the search dialog's list marks the same records.
TEST_F(ResultsPageTest, FoldersOnBadAreasAndTheSearchListAreMarked)
{
    for (const char *tool : {"mkfs.fat", "mcopy", "mmd", "python3"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    const QString d = temp_.path();
    const ProgramResult made = RunProgram(kFailingMedia, {QStringLiteral("make-folders"), d}, {}, {}, 120000);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    const QString image = d + QStringLiteral("/volume.img");
    const qint64 size = QFileInfo(image).size();
    RescueMap map = RescueMap::Fresh(uint64_t(size), '+');
    for (const QByteArray &line : ReadAll(d + QStringLiteral("/bad.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 2)
            map.Mark(uint64_t(w[0].toLongLong()), uint64_t(w[1].toLongLong()), '-');
    }
    const QString mapPath = d + QStringLiteral("/areas.map");
    ASSERT_TRUE(SaveRescueMapFile(mapPath, map));
    std::map<QString, qint64> folders;
    int damagedFiles = 0;
    for (const QByteArray &line : ReadAll(d + QStringLiteral("/truth.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() == 3 && w[0] == "folder")
            folders[QString::fromUtf8(w[1]).remove(QLatin1Char('/'))] = w[2].toLongLong();
        else if (w.size() == 3)
            ++damagedFiles;
    }
    ASSERT_GT(folders["DEEP"], 0);
    ASSERT_GT(damagedFiles, 0);

    UseImageSource(image, 0, uint64_t(size) / 512 - 1, QStringLiteral("FAT32"));
    SetSourceMapFile(mapPath);
    HeadlessAnalysisPage analysis;
    QString error;
    ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, analysis, &error)) << qPrintable(error);
    const qint64 warning = ResultsListModel::DamagedIcon().cacheKey();
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        ResultsListModel *m = page.ListModel();
        ASSERT_TRUE(WaitForMeasures(m));
        int seen = 0;
        for (int row = 0; row < m->RowCount(); ++row) {
            const QString name = m->index(row, NameColumn).data().toString();
            if (!folders.count(name))
                continue;
            ++seen;
            SCOPED_TRACE(qPrintable(name));
            EXPECT_EQ(m->UnreadableBytesAt(row), uint64_t(folders[name]));
            const qint64 icon = m->index(row, NameColumn).data(Qt::DecorationRole).value<QIcon>().cacheKey();
            EXPECT_EQ(icon == warning, folders[name] > 0);
        }
        EXPECT_EQ(seen, 3);
        // The tree marks the same folders.
        QTreeWidgetItem *deep = nullptr, *kept = nullptr;
        for (QTreeWidgetItemIterator it(page.Tree()); *it; ++it) {
            if ((*it)->text(0) == QLatin1String("DEEP"))
                deep = *it;
            if ((*it)->text(0) == QLatin1String("KEPT"))
                kept = *it;
        }
        ASSERT_TRUE(deep && kept);
        EXPECT_TRUE(WaitUntil([&] { return deep->icon(0).cacheKey() == warning; }));
        EXPECT_EQ(deep->toolTip(0), QStringLiteral("DEEP\n%1 bytes on sectors that could not be read").arg(folders["DEEP"]));
        EXPECT_NE(kept->icon(0).cacheKey(), warning);

        AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *dialog) {
            dialog->Control<QLineEdit>(SearchControl::Pattern)->setText(QStringLiteral("m*.bin"));
            dialog->Control<QAbstractButton>(SearchControl::StartStop)->click();
            ASSERT_TRUE(WaitUntil([&] { return !dialog->SearchRunning(); }));
            QCoreApplication::processEvents();
            ResultsListModel *s = dialog->ResultModel();
            ASSERT_EQ(s->RowCount(), 30);
            ASSERT_TRUE(WaitForMeasures(s));
            int marked = 0;
            for (int row = 0; row < s->RowCount(); ++row) {
                const bool bad = s->UnreadableBytesAt(row) > 0;
                marked += bad ? 1 : 0;
                const qint64 icon = s->index(row, SearchName).data(Qt::DecorationRole).value<QIcon>().cacheKey();
                EXPECT_EQ(icon == warning, bad) << row;
            }
            EXPECT_EQ(marked, damagedFiles);
            dialog->EndDialog(IDCANCEL);
        });
        page.Control<QAbstractButton>(ResultsControl::SearchButton)->click();
        BackYes(page);
    });
    SetSourceMapFile(QString());
}

// A file found by its content whose format holds no check shows the question icon and says so
// in its name's tooltip; the others keep their own icon and plain tooltip.
TEST_F(ResultsPageTest, FilesOfUncheckedContentAreMarkedInTheirRows)
{
    FileRecord *checked = AddFileRecord("f100.png", QStringView(), 'n', 4000, 0, 0, 100, RecordTimes{});
    FileRecord *unchecked = AddFileRecord("f200.bmp", QStringView(), 'n', 9000, 0, 0, 200, RecordTimes{});
    checked->kind = unchecked->kind = kCarvedFileKind;
    unchecked->contentUnverified = true;
    ResultsListModel model;
    ResultsRow a, b;
    a.file = checked;
    b.file = unchecked;
    model.SetRows({a, b});
    const qint64 question = ResultsListModel::UnverifiedIcon().cacheKey();
    EXPECT_NE(model.index(0, NameColumn).data(Qt::DecorationRole).value<QIcon>().cacheKey(), question);
    EXPECT_EQ(model.index(0, NameColumn).data(Qt::ToolTipRole).toString(), QStringLiteral("f100.png"));
    EXPECT_EQ(model.index(1, NameColumn).data(Qt::DecorationRole).value<QIcon>().cacheKey(), question);
    EXPECT_TRUE(model.index(1, NameColumn).data(Qt::ToolTipRole).toString().contains(QLatin1String("Content unverified")));
}
