#include "gui/app/Application.h"
#include "TestPaths.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/controls/PageMenu.h"
#include "gui/common/PageFlow.h"
#include "diskio/DiskImage.h"
#include "diskio/RescueMap.h"
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "engine/SizeText.h"
#include "gui/pages/DiskImagePage.h"
#include "gui/common/DiskCount.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "gui/dialogs/SavingDialogHooks.h"
#include "support/WindowShot.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QAction>
#include <QTest>
#include <QTimer>
#include <thread>
#include <unistd.h>

using namespace DiskImageControl;

namespace {

QByteArray Pattern(int sectors, int salt)
{
    QByteArray all(sectors * 512, 0);
    for (int i = 0; i < all.size(); ++i)
        all[i] = char((i / 512 * 7 + i * 13 + salt) & 0xff);
    return all;
}

class DiskImagePageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Disks 0 to 3; the source is disk 1, and disk 3 is the same file as the source.
        for (int i = 0; i < 3; ++i) {
            disks[i] = TempPath(QStringLiteral("disk%1.img").arg(i));
            ASSERT_TRUE(WriteFileBytes(disks[i], Pattern(2048 + 1024 * i, i)));
            SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive%1").arg(i), disks[i]);
        }
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive3"), disks[1]);
        WizardModes.SelectedRecoveryMode = 5;
        WizardModes.CreateImageMode = 1;
        WizardModes.RangeMode = 1;
        SourceSelection.SelectedSourcePath = QStringLiteral("Disk1");
        SourceSelection.CurrentDiskIndex = 1;
        SourceSelection.SectorSize = 512;
        SourceSelection.PartitionStartLba = 100;
        SourceSelection.PartitionLastLba = 3000;
        savedRunner_ = CreateDiskImage::AnalysisRunner();
        savedChooser_ = CreateDiskImage::FolderChooser();
    }
    void TearDown() override
    {
        CreateDiskImage::AnalysisRunner() = savedRunner_;
        CreateDiskImage::FolderChooser() = savedChooser_;
        StateTest::TearDown();
    }
    // Start, recording the image target the analysis page would get.
    void RecordRuns()
    {
        CreateDiskImage::AnalysisRunner() = [this] {
            runs.push_back(ImageTarget);
            return int(IDCANCEL);
        };
    }
    QString disks[3];
    std::vector<ImageTargetState> runs;
    std::function<int()> savedRunner_;
    std::function<QString(QWidget *)> savedChooser_;
};

TEST_F(DiskImagePageTest, TargetListNeverOffersTheSource)
{
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    EXPECT_EQ(page.TargetDisks(), (QStringList{"Disk0", "Disk2"}));
    // No disk is chosen for the user.
    EXPECT_EQ(page.Control<QComboBox>(TargetCombo)->currentIndex(), -1);
    EXPECT_EQ(page.Control<QLabel>(SizeValue)->text(), QString());
    page.Control<QComboBox>(TargetCombo)->setCurrentIndex(0);
    EXPECT_EQ(page.Control<QLabel>(SizeValue)->text(), CapacityText(2048 * 512));
    page.Control<QComboBox>(TargetCombo)->setCurrentIndex(1);
    EXPECT_EQ(page.Control<QLabel>(SizeValue)->text(), CapacityText(4096 * 512));
    EXPECT_EQ(WizardModes.TreeMode, 4);
    EXPECT_FALSE(page.Control<QWidget>(PathEdit)->isVisible());
    EXPECT_TRUE(page.Control<QWidget>(TargetCombo)->isVisible());
    EXPECT_EQ(TargetDiskSizeText(1000204886016), QStringLiteral("931.5 GB"));
    EXPECT_EQ(TargetDiskSizeText(0), QStringLiteral("0"));
}

TEST_F(DiskImagePageTest, DiskTargetAsksBeforeOverwriting)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    page.Control<QComboBox>(TargetCombo)->setCurrentIndex(1);
    QString question;
    AnswerQuestion(IDOK, &question);
    ClickId(&page, Start);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].ImageTargetKind, 1);
    EXPECT_EQ(runs[0].ImageTargetDisk, 2);
    EXPECT_TRUE(runs[0].ImageTargetText.startsWith(QStringLiteral("Disk2 - ")));
    EXPECT_TRUE(question.startsWith(QStringLiteral("All data will be lost in Target Disk -\r\nDisk2 - ")));
    // The run is bound to the device the list showed.
    EXPECT_TRUE(runs[0].ImageTargetNode == DeviceNodeOf(QStringLiteral("\\\\.\\PhysicalDrive2")));
    EXPECT_NE(runs[0].ImageTargetNode, FileId());
    // No: nothing is started.
    AnswerQuestion(IDCANCEL);
    ClickId(&page, Start);
    EXPECT_EQ(runs.size(), 1u);

    // Disk2 stands for another device since the list was filled: nothing is asked or started.
    const QString other = TempPath("other.img");
    ASSERT_TRUE(WriteFileBytes(other, Pattern(4096, 9)));
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive2"), other);
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->MessageText;
        box->EndDialog(IDOK);
    });
    ClickId(&page, Start);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("The list of disks has changed"))) << qPrintable(shown);
    // The list is filled again: the next Start is bound to the device now shown.
    AnswerQuestion(IDOK);
    ClickId(&page, Start);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[1].ImageTargetNode == DeviceNodeOf(QStringLiteral("\\\\.\\PhysicalDrive2")));
}

// Keys alone never overwrite a disk: no target is preselected, and Enter at the overwrite
// question, which names the disk by model and size, answers No.
TEST_F(DiskImagePageTest, EnterAloneNeverOverwritesADisk)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    QApplication::setActiveWindow(&page);
    SaveWindowShot(&page, QStringLiteral("image-page-defaults"));
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->MessageText;
        box->EndDialog(IDOK);
    });
    page.Control<QWidget>(Start)->setFocus();
    QTest::keyClick(page.Control<QWidget>(Start), Qt::Key_Return);
    EXPECT_EQ(shown, QStringLiteral("Please choose target disk."));
    EXPECT_TRUE(runs.empty());

    page.Control<QComboBox>(TargetCombo)->setCurrentIndex(1);
    const QString model = page.Control<QLabel>(ModelValue)->text();
    const QString size = page.Control<QLabel>(SizeValue)->text();
    EXPECT_EQ(size, CapacityText(4096 * 512));
    QString question;
    bool yesHadFocus = true;
    AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) {
        question = box->MessageText;
        SaveWindowShot(box, QStringLiteral("image-overwrite-question"));
        yesHadFocus = box->Control<QWidget>(IDOK)->hasFocus();
        QTest::keyClick(box, Qt::Key_Return);
    });
    ClickId(&page, Start);
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(yesHadFocus);
    EXPECT_EQ(question, QStringLiteral("All data will be lost in Target Disk -\r\nDisk2 - %1 - %2"
                                       "\r\n\r\nAre you sure you want to continue ?\r\n")
                            .arg(model, size));
}

// The disks are counted off the GUI thread: meanwhile the target list says so under a wait
// cursor, Start asks for a target, and the page takes input; the list fills once they are known.
TEST_F(DiskImagePageTest, DisksAreCountedWhileThePageTakesInput)
{
    std::atomic<bool> release{false}, counting{false};
    const std::function<void()> real = DiskCounter();
    DiskCounter() = [&] {
        counting = true;
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        real();
    };
    RecordRuns();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return counting.load(); }));
    auto *combo = page.Control<QComboBox>(TargetCombo);
    EXPECT_FALSE(page.DisksCounted());
    EXPECT_EQ(page.cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(combo->placeholderText(), CountingDisksText());
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->MessageText;
        box->EndDialog(IDOK);
    });
    ClickId(&page, Start);
    EXPECT_EQ(shown, QStringLiteral("Please choose target disk."));
    // The type can be changed meanwhile.
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    EXPECT_TRUE(page.Control<QWidget>(PathEdit)->isVisible());
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(0);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    EXPECT_EQ(page.TargetDisks(), (QStringList{"Disk0", "Disk2"}));
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_NE(page.cursor().shape(), Qt::WaitCursor);
    EXPECT_TRUE(runs.empty());
    DiskCounter() = real;
}

TEST_F(DiskImagePageTest, FileTargetIsCheckedAndCompleted)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    EXPECT_TRUE(page.Control<QWidget>(PathEdit)->isVisible());
    EXPECT_TRUE(page.Control<QWidget>(Multifile)->isVisible());
    EXPECT_FALSE(page.Control<QWidget>(TargetCombo)->isVisible());
    EXPECT_EQ(page.Control<QLabel>(TargetLabel)->text(), QStringLiteral("Target Image :"));

    const QString folder = TempPath("img");
    QDir().mkpath(folder);
    CreateDiskImage::FolderChooser() = [folder](QWidget *) { return folder; };
    ClickId(&page, Browse);
    EXPECT_EQ(page.Control<QLineEdit>(PathEdit)->text(), folder + "/DiskImage.dmg");

    // A link named as the set's chunk or side file is refused before the analysis page opens.
    const QString linked = TempPath("linked");
    const QString sideLinked = TempPath("sidelinked");
    QDir().mkpath(linked);
    QDir().mkpath(sideLinked);
    ASSERT_TRUE(QFile::link(disks[1], linked + "/DiskImage0.dmg"));
    ASSERT_TRUE(QFile::link(disks[0], sideLinked + "/bps.dmg"));
    // A hard link to a file of the user's under a chunk's name.
    const QString hardLinked = TempPath("hardlinked");
    QDir().mkpath(hardLinked);
    ASSERT_TRUE(WriteFileBytes(TempPath("thesis.txt"), "a thesis"));
    ASSERT_EQ(::link(QFile::encodeName(TempPath("thesis.txt")).constData(),
                     QFile::encodeName(hardLinked + "/DiskImage0.dmg").constData()), 0);
    const auto notRegular = [](const QString &name) {
        return QStringLiteral("\"%1\" is not a regular file (a link, a folder or a device); the image is never "
                              "written through it. Please remove it or choose another folder.")
            .arg(name);
    };
    struct Case {
        QString typed;
        QString message;   // empty: the run starts
    } cases[] = {
        {linked, notRegular(linked + "/DiskImage0.dmg")},
        {sideLinked, notRegular(sideLinked + "/bps.dmg")},
        {hardLinked, notRegular(hardLinked + "/DiskImage0.dmg")},
        {TempPath("missing/DiskImage.dmg"), QStringLiteral("Target path does not exist. Please choose correct path.")},
        {TempPath("missing"), QStringLiteral("Target path does not exist. Please choose correct path.")},
        {disks[1] + QStringLiteral("x/DiskImage.dmg"), QStringLiteral("Target path does not exist. Please choose correct path.")},
        {folder, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.typed));
        runs.clear();
        page.Control<QLineEdit>(PathEdit)->setText(c.typed);
        page.Control<QCheckBox>(Multifile)->setChecked(true);
        QString shown;
        if (!c.message.isEmpty())
            AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
                shown = box->MessageText;
                box->EndDialog(IDOK);
            });
        ClickId(&page, Start);
        if (c.message.isEmpty()) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].ImageTargetKind, 0);
            EXPECT_EQ(runs[0].ImageTargetPath, folder + "/DiskImage.dmg");
            EXPECT_EQ(runs[0].IsSplitImage, 1);
            EXPECT_EQ(page.Control<QLineEdit>(PathEdit)->text(), folder + "/DiskImage.dmg");
        } else {
            EXPECT_TRUE(runs.empty());
            EXPECT_EQ(shown, c.message);
        }
    }
}

// An older set in the chosen folder is the user's: Start asks before replacing it, naming the
// folder; No starts nothing and leaves the set as it was.
TEST_F(DiskImagePageTest, OlderSetIsReplacedOnlyWhenTheUserSaysSo)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    const QString folder = TempPath("older");
    QDir().mkpath(folder);
    for (const char *name : {"DiskImage0.dmg", "bps.dmg"}) {
        SCOPED_TRACE(name);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        ASSERT_TRUE(WriteFileBytes(folder + "/" + name, "an older image"));
        page.Control<QLineEdit>(PathEdit)->setText(folder);
        runs.clear();
        QString question;
        AnswerQuestion(IDCANCEL, &question);
        ClickId(&page, Start);
        EXPECT_TRUE(runs.empty());
        EXPECT_EQ(question, QStringLiteral("An image set of this name already exists in\n%1\nDo you want to replace it?")
                                .arg(folder));
        EXPECT_EQ(ReadFileBytes(folder + "/" + name), QByteArray("an older image"));
        AnswerQuestion(IDOK);
        ClickId(&page, Start);
        EXPECT_EQ(runs.size(), 1u);
    }
    // A folder without a set: nothing is asked.
    const QString empty = TempPath("fresh");
    QDir().mkpath(empty);
    page.Control<QLineEdit>(PathEdit)->setText(empty);
    runs.clear();
    ClickId(&page, Start);
    EXPECT_EQ(runs.size(), 1u);
}

// A set with the map of a copy of this source: resumed when the user says so (nothing removed),
// else replaced only when the user says so, with a new map.
TEST_F(DiskImagePageTest, SetWithItsMapIsResumedWhenTheUserSaysSo)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    const QString folder = TempPath("resumed");
    const QString map = folder + "/DiskImage.map";
    auto makeSet = [&] {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        ASSERT_TRUE(WriteFileBytes(folder + "/DiskImage0.dmg", "the copy so far"));
        RescueMap m = RescueMap::Fresh(3000 * 512);
        m.Mark(100 * 512, 512 * 512, '+');
        m.imageStart = 100 * 512;
        ASSERT_TRUE(SaveRescueMapFile(map, m));
    };
    makeSet();
    page.Control<QLineEdit>(PathEdit)->setText(folder);
    QString question;
    AnswerQuestion(IDOK, &question);
    ClickId(&page, Start);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(question, QStringLiteral("An image set of this name with the map of an earlier copy of this source lies "
                                       "in\n%1\nDo you want to resume it?")
                            .arg(folder));
    EXPECT_EQ(runs[0].MapPath, map);
    EXPECT_TRUE(QFile::exists(map));
    EXPECT_EQ(ReadFileBytes(folder + "/DiskImage0.dmg"), QByteArray("the copy so far"));

    // Not resumed: the replace question; Cancel keeps both, OK starts anew without the map.
    QString second;
    AnswerQuestion(IDCANCEL, nullptr, [&] { AnswerQuestion(IDCANCEL, &second); });
    ClickId(&page, Start);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(second, QStringLiteral("An image set of this name already exists in\n%1\nDo you want to replace it?")
                          .arg(folder));
    EXPECT_TRUE(QFile::exists(map));
    AnswerQuestion(IDCANCEL, nullptr, [&] { AnswerQuestion(IDOK); });
    ClickId(&page, Start);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].MapPath, map);
    EXPECT_FALSE(QFile::exists(map));

    // A map of another range (it ends before this one's end, starts elsewhere, or does not say
    // where its image starts) is not offered.
    RescueMap shorter = RescueMap::Fresh(1000 * 512);
    shorter.imageStart = 100 * 512;
    RescueMap elsewhere = RescueMap::Fresh(3000 * 512);
    elsewhere.imageStart = 0;
    for (const RescueMap &other : {shorter, elsewhere, RescueMap::Fresh(3000 * 512)}) {
        makeSet();
        ASSERT_TRUE(SaveRescueMapFile(map, other));
        question.clear();
        AnswerQuestion(IDCANCEL, &question);
        ClickId(&page, Start);
        EXPECT_EQ(runs.size(), 2u);
        EXPECT_TRUE(question.contains("Do you want to replace it?")) << qPrintable(question);
    }
}

// A sparse image takes only the blocks that are not all zero: Start never asks whether the
// target holds the whole range, while a full image still asks.
TEST_F(DiskImagePageTest, SparseImageIsNotRefusedForTheFullSize)
{
    RecordRuns();
    // A range far larger than any free space of the test's folder.
    SourceSelection.PartitionLastLba = 100 + (uint64_t(1) << 34);
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    const QString folder = TempPath("sparse-space");
    const QString question = QStringLiteral("Destination does not contain adequate space. Do you want to continue.");
    struct Case {
        bool sparse;
        bool asked;
    } cases[] = {{true, false}, {false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sparse);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        page.Control<QLineEdit>(PathEdit)->setText(folder);
        page.Control<QCheckBox>(Multifile)->setChecked(false);
        page.Control<QCheckBox>(Sparse)->setChecked(c.sparse);
        runs.clear();
        // Every question is answered No and kept.
        QStringList asked;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&asked] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<ViewQuestionMsg *>(w); box && box->isVisible()) {
                    asked << box->MessageText;
                    box->EndDialog(IDCANCEL);
                }
        });
        answer.start(10);
        ClickId(&page, Start);
        answer.stop();
        EXPECT_EQ(asked, c.asked ? QStringList{question} : QStringList{});
        ASSERT_EQ(runs.size(), c.asked ? 0u : 1u);
        if (!c.asked)
            EXPECT_EQ(runs[0].Sparse, 1);
    }
}

// The menu: Exit asks and exits as on every page, View Help and About act; the commands that
// cannot act on this page are greyed.
TEST_F(DiskImagePageTest, MenuCommandsActOrAreGreyed)
{
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    QMenuBar *bar = page.GetMenu();
    ASSERT_NE(bar, nullptr);
    for (int id : Menu133Commands()) {
        SCOPED_TRACE(id);
        ASSERT_NE(MenuCommand(bar, id), nullptr);
        EXPECT_EQ(MenuCommand(bar, id)->isEnabled(), id == IdExit || id == IdViewHelp || id == IdAbout);
    }
    QString asked;
    AnswerModal<ViewQuestionMsg>([&asked](ViewQuestionMsg *box) {
        asked = box->MessageText;
        ClickId(box, IDCANCEL);
    });
    MenuCommand(bar, IdExit)->trigger();
    EXPECT_EQ(asked, QStringLiteral("Do you want to exit."));
    EXPECT_TRUE(page.isVisible());

    const auto savedOpener = HelpPageOpener();
    QList<QUrl> opened;
    HelpPageOpener() = [&opened](const QUrl &url) {
        opened << url;
        return true;
    };
    MenuCommand(bar, IdViewHelp)->trigger();
    HelpPageOpener() = savedOpener;
    EXPECT_EQ(opened.size(), 1);
}

// Start runs the analysis page with the imaging worker; the set holds the range.
TEST_F(DiskImagePageTest, StartCopiesTheRangeUnderTheAnalysisPage)
{
    ASSERT_TRUE(HasPage(WizardPage::DiskImage));
    InstallUiHooks();
    InstallSavingDialogHooks();
    CreateDiskImage page;
    page.show();
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    const QString folder = TempPath("set");
    QDir().mkpath(folder);
    page.Control<QLineEdit>(PathEdit)->setText(folder);
    page.resize(1080, 668);   // the page's size on a desktop wider than 1024 pixels
    QApplication::processEvents();
    EXPECT_TRUE(page.grab().save(QStringLiteral(NV_BUILD_DIR "/disk_image_page.png"), "PNG"));
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->MessageText;
        box->EndDialog(IDOK);
    }, 60000);
    ClickId(&page, Start);
    EXPECT_EQ(shown, QStringLiteral("Disk Image created successfully."));
    EXPECT_TRUE(page.isVisible());
    EXPECT_TRUE(ReadFileBytes(folder + "/DiskImage0.dmg") == ReadFileBytes(disks[1]).mid(100 * 512, 2900 * 512));
}

}  // namespace

// File targets offer "Sparse" in the row the disk's size leaves free, whole on a 1024x768 page;
// its state goes to the copy (all-zero blocks left as holes), a disk target never has it.
TEST_F(DiskImagePageTest, SparseBoxOfFileTargetsReachesTheCopy)
{
    RecordRuns();
    CreateDiskImage page;
    page.show();
    page.setGeometry(0, 0, 1024, 768);
    ASSERT_TRUE(WaitUntil([&] { return page.DisksCounted(); }));
    EXPECT_FALSE(page.Control<QWidget>(Sparse)->isVisible());
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(1);
    auto *box = page.Control<QCheckBox>(Sparse);
    auto *label = page.Control<QLabel>(SparseLabel);
    ASSERT_TRUE(box->isVisible());
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), QStringLiteral("Sparse (Leave holes for all-zero blocks)"));
    EXPECT_FALSE(box->isChecked());
    // Whole, inside the page, beside the box, and clear of every other visible control.
    QWidget *client = label->parentWidget();
    EXPECT_LE(label->sizeHint().width(), label->width());
    EXPECT_TRUE(client->rect().contains(label->geometry())) << label->geometry().x() << "," << label->geometry().y();
    for (QWidget *other : client->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (other == box || other == label || !other->isVisible())
            continue;
        QRect text = label->geometry();
        text.setWidth(label->sizeHint().width());
        EXPECT_FALSE(text.intersects(other->geometry()) || box->geometry().intersects(other->geometry()))
            << qPrintable(other->objectName());
    }

    const QString folder = TempPath("sparse");
    QDir().mkpath(folder);
    for (bool sparse : {true, false}) {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        box->setChecked(sparse);
        page.Control<QLineEdit>(PathEdit)->setText(folder);
        ClickId(&page, Start);
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.back().Sparse, sparse ? 1 : 0);
        EXPECT_EQ(runs.back().ImageTargetKind, 0);
    }
    page.Control<QComboBox>(TypeCombo)->setCurrentIndex(0);
    EXPECT_FALSE(box->isVisible());
    EXPECT_FALSE(label->isVisible());
}
