/*
 * Tests the bad-sector question dialog: its layout, which button stores which answer, how keys and
 * closing leave the stored answer, and how disk reads raise it. A 5 ms timer polls the active
 * modal widget on the GUI thread and passes a visible question to a per-test action that clicks a
 * button, presses a key or closes it. This lets the dialog be answered while the code that raised
 * it is still waiting. The disk tests map the drive name to a temporary image of numbered sectors
 * and inject a read fault over one sector. They route the UI hook to RunBadSectorQuestion and then
 * compare what each buffer holds.
 */
#include "diskio/SectorReader.h"
#include "gui/dialogs/SectorsBadStatusAction.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/Destination.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

namespace {

// Drive name that SetDeviceOverride redirects to a temporary image in the read tests, so the reads
// go to that file.
const char *kDrive0 = "\\\\.\\PhysicalDrive0";

// Calls action with every bad-sector question on screen, from the GUI thread's event loop,
// until the returned timer is destroyed.
std::unique_ptr<QTimer> WatchQuestions(std::function<void(SectorsBadStatusAction *)> action)
{
    // The timer has no parent and lives in the thread that creates it, so its timeouts run on the
    // GUI thread whenever that thread's event loop turns, including a loop that keeps a modal
    // dialog up.
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [action] {
        // Only the active modal widget is inspected, and any other kind of modal window is
        // ignored. A question that is not yet visible is left for a later tick.
        if (auto *dialog = qobject_cast<SectorsBadStatusAction *>(QApplication::activeModalWidget()))
            if (dialog->isVisible())
                action(dialog);
    });
    timer->start();
    return timer;
}

void ClickButton(SectorsBadStatusAction *dialog, int id)
{
    // If the id has no hover button, the test fails and this helper returns without clicking.
    // Otherwise a real left click goes through the button's own handling, which stores the answer.
    auto *button = dialog->Control<CHoverButton>(id);
    ASSERT_NE(button, nullptr) << id;
    QTest::mouseClick(button, Qt::LeftButton);
}

QByteArray SectorBytes(int lba)
{
    // Each sector is filled with the low byte of its number, with 0xA0 in its first byte. Sector
    // 13 gives 0xA0 followed by 511 bytes of 0x0D, while sector 300 wraps to a fill of 0x2C.
    QByteArray b(512, char(lba & 0xff));
    b[0] = char(0xA0);
    return b;
}

using BadSectorQuestionTest = StateTest;

}  // namespace

TEST_F(BadSectorQuestionTest, ShowsTheTemplate)
{
    // The dialog is checked as built, without being shown.
    SectorsBadStatusAction dialog;
    EXPECT_EQ(dialog.windowTitle(), ProgramIdentity.WindowTitle);
    auto *label = dialog.Control<CLabel>(1226);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().startsWith("Error found while reading sector. This may be due to bad sectors. "
                                         "Please choose appropriate action."));
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->font().family(), "Arial");
    for (int id : {1303, 1302, 1301, 1300}) {
        auto *button = dialog.Control<CHoverButton>(id);
        ASSERT_NE(button, nullptr) << id;
        EXPECT_EQ(button->FrameCount(), 3);
        EXPECT_FALSE(button->FrameSize().isEmpty()) << "strip of " << id << " missing";
    }
    EXPECT_EQ(dialog.Control<CHoverButton>(1303)->text(), "&Retry");
    EXPECT_EQ(dialog.Control<CHoverButton>(1300)->text(), "S&kip All");
    ASSERT_NE(dialog.Control<QLabel>(1172), nullptr);
    EXPECT_FALSE(dialog.Control<QLabel>(1172)->pixmap().isNull());
}

TEST_F(BadSectorQuestionTest, EachButtonSetsItsChoice)
{
    const struct {
        int id;
        int choice;
    } buttons[] = {{1303, 0}, {1301, 1}, {1302, 2}, {1300, 3}};
    for (const auto &b : buttons) {
        SCOPED_TRACE(b.id);
        // Presets a different answer so the check below proves the click wrote it. For Skip All
        // (3) the preset is (3 + 1) % 4 = 0.
        BadSectorChoice = (b.choice + 1) % 4;
        // The watcher is destroyed at the end of each iteration, so only the current button's
        // watcher is running.
        auto watch = WatchQuestions([&](SectorsBadStatusAction *d) { ClickButton(d, b.id); });
        EXPECT_EQ(RunBadSectorQuestion(), b.choice);
        EXPECT_EQ(BadSectorChoice.load(), b.choice);
    }
}

TEST_F(BadSectorQuestionTest, EscEnterAndCloseLeaveThePreviousAnswer)
{
    const std::function<void(SectorsBadStatusAction *)> ways[] = {
        [](SectorsBadStatusAction *d) { QTest::keyClick(d, Qt::Key_Escape); },
        [](SectorsBadStatusAction *d) { QTest::keyClick(d, Qt::Key_Return); },
        [](SectorsBadStatusAction *d) { d->close(); },
    };
    // Runs with two different previous answers, so a stray write of either value by Escape, Return
    // or close would be caught.
    for (int previous : {0, 1}) {
        for (const auto &way : ways) {
            BadSectorChoice = previous;
            auto watch = WatchQuestions(way);
            EXPECT_EQ(RunBadSectorQuestion(), -1);
            EXPECT_EQ(BadSectorChoice.load(), previous);
        }
    }
}

TEST_F(BadSectorQuestionTest, WorkerWaitsForTheAnswerWhileTheGuiRuns)
{
    QByteArray disk;
    for (int i = 0; i < 100; ++i)
        disk += SectorBytes(i);
    ASSERT_TRUE(WriteFileBytes(TempPath("disk0.img"), disk));
    SetDeviceOverride(kDrive0, TempPath("disk0.img"));
    const QString path = TempPath("disk0.img");
    // Fails any access to this image whose byte range [off, off + len) overlaps sector 13 (bytes
    // 6656 to 7167). The first read, sectors 10 to 29, spans bytes 5120 to 15359, and the second,
    // sectors 5 to 24, spans 2560 to 12799, so both reads hit it.
    SetSectorIoFaultForTesting([path](const QString &p, uint64_t off, size_t len, bool) {
        return p == path && off < 13 * 512 + 512 && 13 * 512 < off + len;
    });
    UiHooks().badSectorQuestion = RunBadSectorQuestion;

    std::atomic<bool> done{false};
    int first = -1, second = -1;
    // Both buffers start as 0xCC, so any sector the reader leaves unwritten shows up in the
    // comparison.
    QByteArray buf(20 * 512, char(0xCC)), again(20 * 512, char(0xCC));
    WorkerThread worker;
    // The reads run on the worker thread, but their question must be answered by this thread's
    // event loop. That loop has to keep turning while WaitForWorker waits, or the watcher would
    // never fire.
    worker.Start([&] {
        first = ReadSectors(kDrive0, 10, 0, 20, buf.data());
        second = ReadSectors(kDrive0, 5, 0, 20, again.data());
        done = true;
    });

    // The GUI thread keeps serving events while the worker waits in the question.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    int shown = 0, ticksAtShow = -1;
    bool doneWhileShown = true;
    auto watch = WatchQuestions([&](SectorsBadStatusAction *d) {
        // Holds the answer back until the 1 ms ticker has advanced three times since the dialog
        // was first seen. This proves the GUI loop kept running while the worker waited. The mark
        // is reset after answering, so a second question would wait again.
        if (ticksAtShow < 0)
            ticksAtShow = ticks;
        if (ticks < ticksAtShow + 3)
            return;
        ticksAtShow = -1;
        ++shown;
        doneWhileShown = done.load();
        // Retry All stores 2. Since shown must stay 1, the second read over the same bad sector is
        // not asked about again.
        ClickButton(d, 1302);   // Retry All
    });
    ASSERT_TRUE(WaitForWorker(worker, 30000));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(doneWhileShown);
    EXPECT_EQ(BadSectorChoice.load(), 2);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    for (int i = 0; i < 20; ++i) {
        // After Retry All each read returns 0, and only sector 13 comes back as zeros. In buf that
        // is slot 3 (10 + 3) and in again slot 8 (5 + 8).
        EXPECT_EQ(buf.mid(i * 512, 512), 10 + i == 13 ? QByteArray(512, 0) : SectorBytes(10 + i)) << i;
        EXPECT_EQ(again.mid(i * 512, 512), 5 + i == 13 ? QByteArray(512, 0) : SectorBytes(5 + i)) << i;
    }
}

TEST_F(BadSectorQuestionTest, GuiThreadReadAsksInPlace)
{
    QByteArray disk;
    for (int i = 0; i < 50; ++i)
        disk += SectorBytes(i);
    ASSERT_TRUE(WriteFileBytes(TempPath("disk0.img"), disk));
    SetDeviceOverride(kDrive0, TempPath("disk0.img"));
    // The read runs on the GUI thread itself, and this fault ignores the path. Sector 3 (bytes
    // 1536 to 2047) lies inside the read of sectors 0 to 7 (bytes 0 to 4095).
    SetSectorIoFaultForTesting([](const QString &, uint64_t off, size_t len, bool) {
        return off < 3 * 512 + 512 && 3 * 512 < off + len;
    });
    UiHooks().badSectorQuestion = RunBadSectorQuestion;
    int shown = 0;
    auto watch = WatchQuestions([&](SectorsBadStatusAction *d) {
        ++shown;
        ClickButton(d, 1301);   // Skip
    });
    QByteArray buf(8 * 512, char(0xCC));
    // The question is asked from inside this call and answered Skip. The read returns 0 with the
    // whole buffer still 0xCC, so no sector of it is copied in after a Skip.
    EXPECT_EQ(ReadSectors(kDrive0, 0, 0, 8, buf.data()), 0);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(BadSectorChoice.load(), 1);
    EXPECT_EQ(buf, QByteArray(8 * 512, char(0xCC)));
}

// The question keeps its text and names, below it, the sectors that failed and the file being
// read when the reader says which (relative to the saving destination).
TEST_F(BadSectorQuestionTest, NamesTheSectorsAndTheFileBeingRead)
{
    QByteArray disk;
    for (int i = 0; i < 100; ++i)
        disk += SectorBytes(i);
    ASSERT_TRUE(WriteFileBytes(TempPath("disk0.img"), disk));
    SetDeviceOverride(kDrive0, TempPath("disk0.img"));
    SetSectorIoFaultForTesting([](const QString &, uint64_t off, size_t len, bool) {
        return off < 13 * 512 + 512 && 13 * 512 < off + len;
    });
    UiHooks().badSectorQuestion = RunBadSectorQuestion;
    // Makes the file label show the path relative to this folder.
    SavingDestination = QStringLiteral("/media/saved");
    for (const bool inFile : {false, true}) {
        SCOPED_TRACE(inFile);
        // Presets Skip, the same answer the click gives.
        BadSectorChoice = 1;
        QString text, place;
        auto watch = WatchQuestions([&](SectorsBadStatusAction *d) {
            text = d->Control<CLabel>(1226)->text();
            place = d->Control<CLabel>(1227)->text();
            ClickButton(d, 1301);   // Skip
        });
        QByteArray buf(20 * 512, char(0xCC));
        WorkerThread worker;
        worker.Start([&] {
            const std::function<QString()> file = [] { return QStringLiteral("/media/saved/Docs/thesis.txt"); };
            if (inFile) {
                // The scope is held only around this read, so only this pass names a file. The
                // other pass shows sectors alone.
                const ReadingFileScope reading(file);
                ReadSectors(kDrive0, 10, 0, 20, buf.data());
            } else {
                ReadSectors(kDrive0, 10, 0, 20, buf.data());
            }
        });
        ASSERT_TRUE(WaitForWorker(worker, 30000));
        EXPECT_TRUE(text.startsWith(QStringLiteral("Error found while reading sector. This may be due to bad sectors. "
                                                   "Please choose appropriate action.")));
        // The range runs from the first to the last sector read: 10 to 10 + 20 - 1 = 29. Relative
        // to /media/saved, the file becomes Docs/thesis.txt.
        EXPECT_EQ(place, inFile ? QStringLiteral("Sectors 10 to 29\nDocs/thesis.txt") : QStringLiteral("Sectors 10 to 29"));
    }
    // Cleared so that later tests see no destination.
    SavingDestination.clear();
}
