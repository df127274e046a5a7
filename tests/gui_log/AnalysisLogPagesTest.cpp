#include "gui_source/SourceTestSupport.h"
#include "app/Application.h"
#include "app/MessageBoxes.h"
#include "app/PageFlow.h"
#include "engine/AnalysisLog.h"
#include "engine/Records.h"
#include "pages/DeletedFilesRecovery.h"
#include "pages/ViewDataInControls.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <set>

namespace {

// The found records as comparable rows.
std::multiset<QString> RecordRows()
{
    std::multiset<QString> rows;
    for (const FolderRecord &f : FolderRecordList)
        rows.insert(QStringLiteral("d %1 %2 %3 %4 %5 %6 %7 %8 %9")
                        .arg(f.ParentId())
                        .arg(f.Id())
                        .arg(f.name.IsAnsi() ? QStringLiteral("A") : QStringLiteral("W"), f.name.Text())
                        .arg(QLatin1Char(f.deleted))
                        .arg(quint64(f.extra))
                        .arg(f.PartitionKey())
                        .arg(quint64(f.times.t1.low) | quint64(f.times.t1.high) << 32)
                        .arg(quint64(f.times.t2.low) | quint64(f.times.t2.high) << 32));
    for (const FileRecord &f : FileRecordList)
        rows.insert(QStringLiteral("f %1 %2 %3 %4 %5 %6 %7 %8 %9")
                        .arg(f.ParentId())
                        .arg(f.Id())
                        .arg(f.name.IsAnsi() ? QStringLiteral("A") : QStringLiteral("W"), f.name.Text())
                        .arg(QLatin1Char(f.deleted))
                        .arg(f.size)
                        .arg(quint64(f.recordSector))
                        .arg(quint64(f.times.t1.low) | quint64(f.times.t1.high) << 32)
                        .arg(quint64(f.times.t3.low) | quint64(f.times.t3.high) << 32));
    return rows;
}

// The results tree as paths, in tree order.
void TreePaths(QTreeWidgetItem *item, const QString &prefix, QStringList &out)
{
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem *child = item->child(i);
        const QString path = prefix + '/' + child->text(0);
        out << path;
        TreePaths(child, path, out);
    }
}

// What one pass through the pages saw.
struct PassOutcome {
    std::multiset<QString> rows;
    QStringList tree;
    QStringList messages, questions;
    QString title;
    bool sawResults = false;
};

class AnalysisLogPagesTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        NewRun();
    }
    void TearDown() override
    {
        WaitForLogWriter();
        DeletedFilesRecovery::DesktopSize() = savedDesktop_;
        ClearDeviceOverrides();
        StateTest::TearDown();
    }

    // The shared state as a new start of the program leaves it.
    void NewRun()
    {
        WaitForLogWriter();
        ResetSharedState();
        InitProgramIdentity();
        InstallUiHooks();
        if (!savedDesktop_)
            savedDesktop_ = DeletedFilesRecovery::DesktopSize();
        DeletedFilesRecovery::DesktopSize() = [] { return QSize(1920, 1080); };
        WizardModes.SelectedRecoveryMode = 1;
        if (!image_.isEmpty())
            SetLogicalDrivesOverride({{'C', image_, QString(), kernelFs_}});
    }

    static bool ResultsIdle(ViewDataInControls &page)
    {
        return page.Tree()->RootItem && page.Tree()->ShownItem && !page.StartupRunning() && !page.ListThreadsBusy()
               && !CheckboxClickThread.load();
    }

    // The source page on drive C:; start clicks Next or Load Log. On the results page the
    // records and the tree are taken, Save Log writes saveAs (when given), then Back.
    PassOutcome RunPass(int startButton, const QString &openLog, const QString &saveAs)
    {
        PassOutcome out;
        int stage = 0;
        QObject holder;
        auto *poll = new QTimer(&holder);
        QObject::connect(poll, &QTimer::timeout, &holder, [&] {
            QWidget *w = QApplication::activeModalWidget();
            if (!w || !w->isVisible())
                return;
            if (auto *box = qobject_cast<ViewMsgBox *>(w)) {
                out.messages << box->MessageText;
                box->EndDialog(IDOK);
            } else if (auto *q = qobject_cast<ViewQuestionMsg *>(w)) {
                out.questions << q->MessageText;
                q->EndDialog(IDOK);
            } else if (auto *dialog = qobject_cast<QFileDialog *>(w)) {
                const QString path = dialog->acceptMode() == QFileDialog::AcceptSave ? saveAs : openLog;
                if (path.isEmpty()) {
                    dialog->reject();
                    return;
                }
                ChooseInFileDialog(dialog, path);
            } else if (auto *results = qobject_cast<ViewDataInControls *>(w)) {
                out.sawResults = true;
                if (!ResultsIdle(*results))
                    return;
                if (stage == 0) {
                    stage = 1;
                    out.rows = RecordRows();
                    TreePaths(results->Tree()->RootItem, QString(), out.tree);
                    out.title = results->windowTitle();
                    if (!saveAs.isEmpty())
                        QTimer::singleShot(0, results, [results] {
                            results->Control<QAbstractButton>(ResultsControl::SaveLogButton)->click();
                        });
                } else if (stage == 1 && !SaveLogRunning()) {
                    stage = 2;
                    QTimer::singleShot(0, results, [results] {
                        results->Control<QAbstractButton>(ResultsControl::BackButton)->click();
                    });
                }
            }
        });
        poll->start(20);

        DeletedFilesRecovery source;
        source.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&source));
        EXPECT_TRUE(WaitUntil([&] { return source.TreeBuilt(); }));
        ClickItemLabel(source.Tree(), ChildWithText(source.Tree()->LogicalDrivesItem, QStringLiteral("Local Disk (C:)")));
        ClickButton(source.Control<QWidget>(startButton));
        // The pages ran modally from the click; a refused log leaves the source page at once.
        poll->stop();
        return out;
    }

    void RoundTrip(const char *image, const char *kernelFs)
    {
        NV_REQUIRE_FIXTURE(QString::fromLatin1(image));
        image_ = FixturePath(QString::fromLatin1(image));
        kernelFs_ = QString::fromLatin1(kernelFs);
        NewRun();
        ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
        const QString first = TempPath(QStringLiteral("logs/First"));
        const PassOutcome scanned = RunPass(SourcePageControl::Next, QString(), first);
        ASSERT_TRUE(scanned.sawResults);
        ASSERT_GT(scanned.rows.size(), 20u);
        const QString firstLog = TempPath(QStringLiteral("logs/FIRST.kvtl"));
        ASSERT_TRUE(QFileInfo::exists(firstLog));
        EXPECT_EQ(FileRecordCount(), 0u);

        // A new run of the program loads it: the same records and tree, from the log alone.
        NewRun();
        const QString second = TempPath(QStringLiteral("logs/second"));
        const PassOutcome loaded = RunPass(SourcePageControl::LoadLog, firstLog, second);
        ASSERT_TRUE(loaded.sawResults);
        EXPECT_EQ(loaded.rows, scanned.rows);
        EXPECT_EQ(loaded.tree, scanned.tree);
        EXPECT_TRUE(loaded.title.endsWith(QStringLiteral(" - Deleted Data Recovery"))) << qPrintable(loaded.title);
        EXPECT_EQ(LogFilePath, firstLog);
        EXPECT_EQ(WizardModes.LoadLogMode, 0);
        EXPECT_EQ(WizardModes.TreeMode, 1);
        // Saved again and loaded once more, the log is the same byte for byte. (The first log
        // differs only in the files' sequence numbers, which follow the order of the scan.)
        const QString secondLog = TempPath(QStringLiteral("logs/SECOND.kvtl"));
        ASSERT_TRUE(QFileInfo::exists(secondLog));
        NewRun();
        const PassOutcome again = RunPass(SourcePageControl::LoadLog, secondLog, TempPath(QStringLiteral("logs/third")));
        EXPECT_EQ(again.rows, scanned.rows);
        const QByteArray b = ReadFileBytes(secondLog), c = ReadFileBytes(TempPath(QStringLiteral("logs/THIRD.kvtl")));
        EXPECT_EQ(ReadFileBytes(firstLog).size(), b.size());
        EXPECT_FALSE(b.isEmpty());
        EXPECT_TRUE(b == c);
        EXPECT_TRUE(scanned.messages.isEmpty() || !scanned.messages.contains(QStringLiteral("Unable to open file.")));
        EXPECT_FALSE(loaded.messages.contains(QStringLiteral("Please select proper device.")));
    }

    QString image_, kernelFs_;
    std::function<QSize()> savedDesktop_;
};

TEST_F(AnalysisLogPagesTest, AFat32AnalysisComesBackFromItsLog)
{
    RoundTrip("fat32.img", "vfat");
}

TEST_F(AnalysisLogPagesTest, AnNtfsAnalysisComesBackFromItsLog)
{
    RoundTrip("ntfs-main.img", "ntfs3");
}

TEST_F(AnalysisLogPagesTest, LogsThatDoNotFitAreRefusedWithTheirMessage)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    image_ = FixturePath(QStringLiteral("fat32.img"));
    kernelFs_ = QStringLiteral("vfat");
    NewRun();
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("logs"))));
    ASSERT_TRUE(RunPass(SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/good"))).sawResults);
    const QByteArray good = ReadFileBytes(TempPath(QStringLiteral("logs/GOOD.kvtl")));
    ASSERT_GT(good.size(), 200);
    // Saved again under the same name, the existing log is asked about first.
    NewRun();
    const PassOutcome twice = RunPass(SourcePageControl::Next, QString(), TempPath(QStringLiteral("logs/Good")));
    ASSERT_EQ(twice.questions.filter(QStringLiteral("already exists")).size(), 1) << qPrintable(twice.questions.join(" | "));
    EXPECT_TRUE(ReadFileBytes(TempPath(QStringLiteral("logs/GOOD.kvtl"))) == good);

    QByteArray otherLetter = good;
    otherLetter[69] = 'Q';  // the drive letter of a log with an empty model
    QByteArray foreign = good;
    foreign[0] = 'X';
    const struct {
        const char *what;
        QByteArray bytes;
        QString selectedModel;
        QString message;
    } rows[] = {
        {"another disk's model", good, QStringLiteral("Other Disk 1TB"), QStringLiteral("Please select proper device.")},
        {"a drive that is not here", otherLetter, QString(), QStringLiteral("Please select proper device.")},
        {"not a log", foreign, QString(), QStringLiteral("This file is not a log file of this program.")},
        {"cut short", good.left(good.size() - 3), QString(), QStringLiteral("Log file is not valid. Invalid seeking. .")},
        {"cancelled", good, QString(), QString()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        NewRun();
        const QString path = TempPath(QStringLiteral("logs/case.kvtl"));
        ASSERT_TRUE(WriteFileBytes(path, r.bytes));
        SourceSelection.SelectedDiskModel = r.selectedModel;
        const PassOutcome out = RunPass(SourcePageControl::LoadLog, r.message.isNull() ? QString() : path, QString());
        EXPECT_FALSE(out.sawResults);
        EXPECT_EQ(out.messages, r.message.isNull() ? QStringList() : QStringList{r.message});
        EXPECT_EQ(WizardModes.LoadLogMode, 0);
        EXPECT_EQ(FolderRecordCount(), 0u);
        EXPECT_EQ(FileRecordCount(), 0u);
    }
}

} // namespace

