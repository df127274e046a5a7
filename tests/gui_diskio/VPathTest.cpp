// The virtual path dialog on each kind of file: what Browse finds and what OK answers.
#include "gui/dialogs/VirtualDiskDialog.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/WindowShot.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"
#include "support/VirtualImages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTest>
#include <QtEndian>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// The result BrowseAndOk gives when the dialog ended with OK and showed no message. It differs
// from every message the cases expect.
const QString kAccepted = QStringLiteral("(accepted)");

// Replaces the information and question hooks and the static file chooser with recording fakes.
// Each test therefore runs a real VPath dialog without message boxes or a file picker, and reads
// back what was shown, asked and filtered.
class VPathTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        UiHooks().information = [this](const QString &text) { messages << text; };
        // Every question is answered 2. CancelAsksWhetherToExit shows that with this answer the
        // dialog stays open.
        UiHooks().question = [this](const QString &text) {
            questions << text;
            return 2;
        };
        // FileChooser() returns an assignable function that outlives this fixture, so the previous
        // one is kept and put back in TearDown.
        savedChooser_ = VPath::FileChooser();
        // The fake records the filter it was given and returns chosen without opening any dialog.
        VPath::FileChooser() = [this](QWidget *, const QString &filter) {
            filters << filter;
            return chosen;
        };
    }
    void TearDown() override
    {
        VPath::FileChooser() = savedChooser_;
        StateTest::TearDown();
    }

    // Browse picks path, then OK: the message shown, or "(accepted)" when the dialog ended with OK.
    QString BrowseAndOk(const QString &path, QString *shown = nullptr)
    {
        chosen = path;
        messages.clear();
        VPath dialog;
        dialog.show();
        // With an empty path Browse is skipped, so OK acts on the field as the dialog opened it.
        if (!path.isEmpty())
            ClickId(&dialog, 1003);
        // The field is read after Browse and before OK, so it shows what Browse put there.
        if (shown)
            *shown = dialog.Control<QLineEdit>(1080)->text();
        ClickId(&dialog, 1);
        if (dialog.result() == IDOK && messages.isEmpty())
            return kAccepted;
        // Returns the first message, or an empty string when none was shown and the dialog did not
        // end with OK.
        return messages.value(0);
    }

    QString Copy(const char *fixture, const QString &name)
    {
        const QString path = TempPath(name);
        // Removes any earlier copy first, because QFile::copy does not overwrite an existing file.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(VirtualFixture(QString::fromLatin1(fixture)), path));
        // Makes the copy readable and writable by its owner, whatever permissions the fixture had,
        // so it can be opened and locked for writing.
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    QString chosen;
    QStringList messages, questions, filters;
    std::function<QString(QWidget *, const QString &)> savedChooser_;
};

TEST_F(VPathTest, ShowsTheTemplate)
{
    VPath dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral(" Virtual Path Selection"));
    EXPECT_EQ(dialog.Control<QWidget>(1091)->property("text").toString(), QStringLiteral("Select Virtual File Path "));
    EXPECT_EQ(dialog.Control<QWidget>(1221)->property("text").toString(),
              QStringLiteral("Please choose virtual path for data recovery"));
    for (int id : {1003, 1, 2, 1080, 1261})
        EXPECT_NE(dialog.Control<QWidget>(id), nullptr) << id;
}

TEST_F(VPathTest, OkBeforeAnyBrowse)
{
    // OK with no file chosen is refused with a message rather than accepted.
    EXPECT_EQ(BrowseAndOk(QString()), QStringLiteral("Please specify Virtual Path to continue further."));
}

TEST_F(VPathTest, EachKindOfFileAndItsAnswer)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    SectorMap some;
    some[1] = SectorBytes(1, 1);
    const QString hds = WriteTemp("disk.hds", BuildHds(16, 8, some));
    QByteArray badQcow = ReadFileBytes(VirtualFixture("disk.qcow2"));
    // Overwrites a header field of valid fixtures to make damaged copies; both must be refused as
    // highly corrupted.
    qToBigEndian<quint32>(8, badQcow.data() + 20);
    QByteArray damagedVmdk = ReadFileBytes(VirtualFixture("sparse.vmdk"));
    for (int at : {48, 56})
        qToLittleEndian<quint64>(0, damagedVmdk.data() + at);

    const struct {
        QString path;
        char kind;
        QString answer;
    } cases[] = {
        {VirtualFixture("disk.qcow"), 'C', kAccepted},
        {VirtualFixture("disk.qcow2"), 'C', kAccepted},
        {VirtualFixture("disk.qed"), 'Q', kAccepted},
        {hds, 'E', kAccepted},
        {VirtualFixture("dynamic.vdi"), 'D', kAccepted},
        {VirtualFixture("fixed.vhd"), 'H', kAccepted},
        {VirtualFixture("dynamic.vhd"), 'H', kAccepted},
        {VirtualFixture("disk.vhdx"), 'X', kAccepted},
        {VirtualFixture("sparse.vmdk"), 'N', kAccepted},
        {VirtualFixture("flat.vmdk"), 'N', kAccepted},
        {VirtualFixture("split-sparse.vmdk"), 'N', kAccepted},
        {VirtualFixture("split-flat.vmdk"), 'N', kAccepted},
        {VirtualFixture("flat-flat.vmdk"), 'N', kAccepted},
        {VirtualFixture("stream.vmdk"), 'N', kAccepted},
        {WriteTemp("raw-device.vmdk", "# Disk DescriptorFile\ncreateType=\"fullDevice\"\nRW 8 FLAT \"/dev/null\" 0\n"), 'N',
         QStringLiteral("Please choose correct virtual file.")},
        {WriteTemp("bad.qcow2", badQcow), 'C', QStringLiteral("This virtual file is highly corrupted. Cannot recover data.")},
        {WriteTemp("damaged.vmdk", damagedVmdk), 'N',
         QStringLiteral("This virtual file is highly corrupted. Cannot recover data.")},
        {WriteTemp("notes.txt", QByteArray(4096, 'n')), 'N', QStringLiteral("Please select valid file.")},
        {TempPath("missing.vdi"), 0,
         QStringLiteral("This virtual file is being shared by some other Application. Please close.")},
    };
    for (const auto &c : cases) {
        // Reset before each case, so the check below sees the kind this pass set. A missing file
        // leaves 0, while refused but readable files still record their kind.
        SourceSelection.VirtualDiskKind = 0;
        EXPECT_EQ(BrowseAndOk(c.path), c.answer) << qPrintable(c.path);
        EXPECT_EQ(SourceSelection.VirtualDiskKind, c.kind) << qPrintable(c.path);
        // The picked path is recorded even when the file is refused.
        EXPECT_EQ(VirtualFilePath, c.path);
        if (c.answer == kAccepted) {
            // The reader stays open for the sector reader.
            SectorSource *source = OpenedVirtualDisk(c.kind);
            ASSERT_NE(source, nullptr) << qPrintable(c.path);
            EXPECT_GT(source->SectorCount(), 0u);
        }
    }
    // Only the filter from the first Browse is checked against VPath::FileFilter.
    EXPECT_EQ(filters.value(0), QString::fromLatin1(VPath::FileFilter));
}

TEST_F(VPathTest, AFileHeldForWritingIsInUse)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.qcow2"));
    const QString path = Copy("disk.qcow2", "held.qcow2");
    const HeldWriteLock hold(path);
    // Presets 'D'. A file held for writing is refused before any kind is recorded, so 'D'
    // survives.
    SourceSelection.VirtualDiskKind = 'D';
    EXPECT_EQ(BrowseAndOk(path), QStringLiteral("This virtual file is being shared by some other Application. Please close."));
    EXPECT_EQ(SourceSelection.VirtualDiskKind, 'D');
}

TEST_F(VPathTest, DifferencingVhdAndItsParents)
{
    constexpr uint64_t size = 1 << 20;
    constexpr uint32_t block = 64 << 10;
    SectorMap some;
    some[2] = SectorBytes(2, 3);
    // Each case is a differencing child whose stored parent name is looked up beside the child by
    // its file name, so C:\vms\p1.vhd resolves to p1.vhd in the temp folder.
    const struct {
        const char *parentName;
        const char *parentFile;
        QByteArray parentBytes;
        bool lock;
        QString answer;
    } cases[] = {
        {"", nullptr, {}, false, QStringLiteral("Parent virtual file not found. Plz. keep that file in the same child path.")},
        {"C:\\vms\\gone.vhd", nullptr, {}, false,
         QStringLiteral("Parent virtual file not found. Plz. keep that file in the same child path.")},
        {"C:\\vms\\p1.vhd", "p1.vhd", BuildVhd(size, block, 3, some), false, kAccepted},
        {"C:\\vms\\p2.vhd", "p2.vhd", BuildVhd(size, block, 3, some), true,
         QStringLiteral("Parent virtual file is being shared by some other Application. Please close.")},
        {"p3.vhd", "p3.vhd", QByteArray(2048, 'x'), false,
         QStringLiteral("Parent virtual file is highly corrupted. Cannot recover data.")},
        {"p4.vhd", "p4.vhd", BuildVhd(size, 1000 * 4096 + 512, 3, some), false,
         QStringLiteral("Parent virtual file is highly corrupted. Cannot recover data.")},
        {"p5.vhd", "p5.vhd", BuildVhd(size, block, 4, some, "D:\\x\\p1.vhd"), false, kAccepted},
    };
    for (const auto &c : cases) {
        // Held until the end of the iteration, so the parent is locked while Browse and OK run.
        std::unique_ptr<HeldWriteLock> hold;
        if (c.parentFile) {
            WriteTemp(c.parentFile, c.parentBytes);
            if (c.lock)
                hold = std::make_unique<HeldWriteLock>(TempPath(c.parentFile));
        }
        // Rewrites the same child each time, pointing at this case's parent name.
        const QString child = WriteTemp("child.vhd", BuildVhd(size, block, 4, some, c.parentName));
        EXPECT_EQ(BrowseAndOk(child), c.answer) << c.parentName;
        // The kind is 'H' for every child, whether or not its parent was accepted.
        EXPECT_EQ(SourceSelection.VirtualDiskKind, 'H');
    }
    // The last case: a chain of three whose grandparent was found beside the child.
    EXPECT_TRUE(VhdReader().Parent() && VhdReader().Parent()->Parent());
}

TEST_F(VPathTest, MachineFilesNameTheirDisk)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/dynamic.vdi"));
    Copy("dynamic.vdi", "disk é.vdi");
    const QByteArray relative = "<?xml version=\"1.0\"?>\n<VirtualBox>\n <HardDisk uuid=\"{1}\" "
                                "location=\"disk \xC3\xA9.vdi\" format=\"VDI\"/>\n</VirtualBox>\n";
    // The extension is matched regardless of case. The relative location, with UTF-8 é, is
    // resolved against the machine file's folder.
    for (const char *name : {"machine.vbox", "MACHINE.VBOX"}) {
        const QString vbox = WriteTemp(QString::fromLatin1(name), relative);
        QString shown;
        EXPECT_EQ(BrowseAndOk(vbox, &shown), kAccepted) << name;
        // The field keeps showing the machine file, while VirtualFilePath holds the disk it names.
        EXPECT_EQ(shown, vbox);
        EXPECT_EQ(VirtualFilePath, TempPath(QStringLiteral("disk é.vdi")));
        EXPECT_EQ(VboxFilePath, vbox);
        EXPECT_EQ(SourceSelection.VirtualDiskKind, 'D');
    }
    // An absolute location is used as it stands.
    const QString absolute = VirtualFixture("disk.qed");
    const QString vbox = WriteTemp("abs.vbox", "<HardDisk location=\"" + absolute.toUtf8() + "\"/>");
    EXPECT_EQ(BrowseAndOk(vbox), kAccepted);
    EXPECT_EQ(VirtualFilePath, absolute);
    EXPECT_EQ(SourceSelection.VirtualDiskKind, 'Q');

    // The next run shows the machine file again and resolves it without a Browse.
    VPath again;
    // A new dialog reopens with the last machine file in its field.
    EXPECT_EQ(again.Control<QLineEdit>(1080)->text(), vbox);
    EXPECT_EQ(VirtualFilePath, absolute);
}

// The Browse filter as Qt's own file dialog reads it: every file, a name without a dot too, and
// the virtual disk files by their extensions.
TEST_F(VPathTest, TheBrowseFilterMatchesInQtsFileDialog)
{
    const QStringList names = {QStringLiteral("disk.vmdk"), QStringLiteral("disk.vhdx"), QStringLiteral("m.vbox"),
                               QStringLiteral("a.qcow"), QStringLiteral("extent"), QStringLiteral("notes.txt")};
    for (const QString &n : names)
        WriteTemp(n, QByteArray(512, 'x'));
    QFileDialog dialog(nullptr, QString(), TempPath(QString()), QString::fromLatin1(VPath::FileFilter));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Expects two filters, the first being All files (*).
    const QStringList filters = dialog.nameFilters();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_EQ(filters[0], QStringLiteral("All files (*)"));
    auto *model = dialog.findChild<QFileSystemModel *>();
    ASSERT_NE(model, nullptr);
    dialog.show();
    // In Qt's non-native dialog, files a filter rejects stay listed but disabled, so enabled rows
    // count as matches.
    auto shown = [&] {
        QStringList visible;
        const QModelIndex root = model->index(TempPath(QString()));
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex i = model->index(row, 0, root);
            if (model->flags(i) & Qt::ItemIsEnabled)
                visible << model->fileName(i);
        }
        visible.sort();
        return visible;
    };
    // The model lists the folder asynchronously, so this waits until every written file is
    // present.
    ASSERT_TRUE(WaitUntil([&] { return model->rowCount(model->index(TempPath(QString()))) >= names.size(); }));
    QStringList all = names;
    all.sort();
    EXPECT_EQ(shown(), all);
    // The model applies a new filter on its next turn of the event loop.
    dialog.selectNameFilter(filters[1]);
    const QStringList virtualFiles = {QStringLiteral("a.qcow"), QStringLiteral("disk.vhdx"), QStringLiteral("disk.vmdk"),
                                      QStringLiteral("m.vbox")};
    // The wait's result is ignored; the next check reports a mismatch.
    WaitUntil([&] { return shown() == virtualFiles; });
    EXPECT_EQ(shown(), virtualFiles);
}

// A FIFO as the disk of a machine file or as a VHD parent is answered at once.
TEST_F(VPathTest, AFifoIsAnsweredAtOnce)
{
    const QString fifo = TempPath(QStringLiteral("pipe"));
    // A FIFO that no writer ever opens.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString vbox = WriteTemp(QStringLiteral("pipe.vbox"), "<HardDisk location=\"pipe\"/>");
    EXPECT_EQ(BrowseAndOk(vbox), QStringLiteral("This virtual file is being shared by some other Application. Please close."));
    // The relative location pipe resolves to the FIFO beside the machine file before being
    // refused.
    EXPECT_EQ(VirtualFilePath, fifo);
    EXPECT_EQ(BrowseAndOk(fifo), QStringLiteral("This virtual file is being shared by some other Application. Please close."));
    SectorMap some;
    some[2] = SectorBytes(2, 3);
    const QString child = WriteTemp(QStringLiteral("child.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("pipe")));
    EXPECT_EQ(BrowseAndOk(child), QStringLiteral("Parent virtual file is being shared by some other Application. Please close."));
}

// A split disk whose later extent file is missing is accepted; its reads fail there only.
TEST_F(VPathTest, ASplitDiskWithALaterExtentMissingIsAccepted)
{
    // Writes only the first of two 16-sector extents.
    WriteTemp(QStringLiteral("s-f001.vmdk"), QByteArray(16 * 512, 'a'));
    const QString path = WriteTemp(QStringLiteral("s.vmdk"),
                               VmdkDescriptorText(QStringLiteral("twoGbMaxExtentFlat"),
                                                  {QStringLiteral("RW 16 FLAT \"s-f001.vmdk\" 0"),
                                                   QStringLiteral("RW 16 FLAT \"s-f002.vmdk\" 0")}));
    EXPECT_EQ(BrowseAndOk(path), kAccepted);
    SectorSource *source = OpenedVirtualDisk('N');
    ASSERT_NE(source, nullptr);
    std::vector<char> buf(512);
    // Sector 15 is the last sector of the present extent and reads Ok. Sector 16 is the first
    // sector of the missing one and fails.
    EXPECT_EQ(source->Read(15, 1, buf.data()), SourceRead::Ok);
    EXPECT_EQ(source->Read(16, 1, buf.data()), SourceRead::Failed);
}

TEST_F(VPathTest, CancelAsksWhetherToExit)
{
    VPath dialog;
    dialog.show();
    ClickId(&dialog, 2);
    // Cancel asks exactly one question, and answered 2 the dialog stays visible.
    EXPECT_EQ(questions, QStringList{QStringLiteral("Do you want to exit.")});
    EXPECT_TRUE(dialog.isVisible());
}

// A refused file: the message as it was, and below the frame the reader's reason, which goes
// again when an accepted file follows.
TEST_F(VPathTest, ARefusalShowsTheReadersReasonBelowTheFrame)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/v3.qcow2"));
    QByteArray v3 = ReadFileBytes(VirtualFixture("v3.qcow2"));
    // Sets bit 40 of the big-endian 64-bit field at offset 72, which the reader reports as an
    // unknown incompatible feature bit.
    qToBigEndian<quint64>(qFromBigEndian<quint64>(v3.constData() + 72) | (uint64_t(1) << 40), v3.data() + 72);
    const QString refused = WriteTemp("bit40.qcow2", v3);
    VPath dialog;
    dialog.show();
    QWidget *reason = dialog.Control<QWidget>(1222);
    ASSERT_NE(reason, nullptr);
    // The reason label starts hidden.
    EXPECT_FALSE(reason->isVisible());
    struct Step {
        QString path;
        QString message;
        QString reason;   // a part of the reason shown; empty: none shown
    };
    const Step steps[] = {
        {refused, QStringLiteral("This virtual file is highly corrupted. Cannot recover data."),
         QStringLiteral("unknown incompatible feature bit 40")},
        {VirtualFixture("disk.qcow2"), QString(), QString()},
    };
    // Both steps reuse one shown dialog, so the accepted second file must hide the reason left by
    // the first.
    for (const Step &step : steps) {
        chosen = step.path;
        messages.clear();
        ClickId(&dialog, 1003);
        ClickId(&dialog, 1);
        EXPECT_EQ(messages.value(0), step.message) << qPrintable(step.path);
        EXPECT_EQ(reason->isVisible(), !step.reason.isEmpty()) << qPrintable(step.path);
        const QString text = reason->property("text").toString();
        if (!step.reason.isEmpty()) {
            EXPECT_TRUE(text.contains(step.reason)) << qPrintable(text);
            // The reason names the refused file's path as well as the cause.
            EXPECT_TRUE(text.contains(refused)) << qPrintable(text);
        }
    }
    // The second step's OK leaves the dialog's result at IDOK.
    EXPECT_EQ(dialog.result(), IDOK);
}

}  // namespace

// The field's text is the file checked and opened: typed without Browse, typed over an earlier
// pick, and a file that cannot be read, refused with the reason below the frame.
TEST_F(VPathTest, TheTypedPathIsTheFileOpened)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/disk.vhdx"));
    VPath dialog;
    dialog.show();
    auto *edit = dialog.Control<QLineEdit>(1080);
    ASSERT_NE(edit, nullptr);
    const QString missing = TempPath(QStringLiteral("gone.vhdx"));
    const struct {
        QString browse;  // picked first through Browse; empty: none
        QString typed;
        char kind;
        QString message;  // empty: accepted
        QString reason;   // a part of the text below the frame; empty: none shown
    } cases[] = {
        {QString(), VirtualFixture("disk.qcow2"), 'C', QString(), QString()},
        {VirtualFixture("disk.qcow2"), VirtualFixture("disk.vhdx"), 'X', QString(), QString()},
        {VirtualFixture("disk.vhdx"), missing, 0,
         QStringLiteral("This virtual file is being shared by some other Application. Please close."),
         QStringLiteral("No such file or directory")},
    };
    // One dialog serves all cases, so each pass shows it again and clears the field before typing
    // over any Browse pick.
    for (const auto &c : cases) {
        SourceSelection.VirtualDiskKind = 0;
        messages.clear();
        dialog.show();
        if (!c.browse.isEmpty()) {
            chosen = c.browse;
            ClickId(&dialog, 1003);
        }
        edit->clear();
        QTest::keyClicks(edit, c.typed);
        SaveWindowShot(&dialog, QStringLiteral("vpath-typed-") + QFileInfo(c.typed).fileName());
        ClickId(&dialog, 1);
        SaveWindowShot(&dialog, QStringLiteral("vpath-ok-") + QFileInfo(c.typed).fileName());
        EXPECT_EQ(messages.value(0), c.message) << qPrintable(c.typed);
        // The typed text wins over an earlier Browse pick as the path recorded.
        EXPECT_EQ(VirtualFilePath, c.typed);
        EXPECT_EQ(SourceSelection.VirtualDiskKind, c.kind) << qPrintable(c.typed);
        QWidget *reason = dialog.Control<QWidget>(1222);
        // For the missing file the reason carries the system's "No such file or directory", while
        // the message reports the file as in use.
        EXPECT_EQ(reason->isVisible(), !c.reason.isEmpty()) << qPrintable(c.typed);
        if (!c.reason.isEmpty())
            EXPECT_TRUE(reason->property("text").toString().contains(c.reason))
                << qPrintable(reason->property("text").toString());
        if (c.message.isEmpty()) {
            EXPECT_EQ(dialog.result(), IDOK);
            ASSERT_NE(OpenedVirtualDisk(c.kind), nullptr);
            EXPECT_TRUE(VirtualDiskFiles(c.kind).contains(c.typed));
            // Resets the result so the next case's IDOK check cannot pass on this one's value.
            dialog.setResult(0);
        }
    }
}
