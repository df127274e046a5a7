// A virtual disk source: every file the disk reads from is the source for the saving side, not
// the text the source tree shows.
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"
#include "platform/SharedState.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "support/TestSupport.h"
#include "support/VirtualImages.h"

#include <QFile>

namespace {

// Fixture that points the shared source selection at a virtual disk image file.
class VirtualSourceFilesTest : public StateTest {
protected:
    // Marks the source as a virtual disk of the given kind and records the image file; the
    // selected path is only a display text, which must not count as a source file.
    void UseVirtual(char kind, const QString &file)
    {
        SourceSelection.IsVirtualDisk = 1;
        SourceSelection.VirtualDiskKind = kind;
        SourceSelection.SelectedSourcePath = QStringLiteral("Virtual Disk");
        VirtualFilePath = file;
    }
};

// The descriptor and both extents it lists count as source files, an unrelated VMDK does not, and
// the temporary folder is not treated as being on the source.
TEST_F(VirtualSourceFilesTest, ExtentsAndParentsAreSourceFiles)
{
    const QString e1 = WriteTemp(QStringLiteral("disk-f001.vmdk"), QByteArray(8 * 512, 'a'));
    const QString e2 = WriteTemp(QStringLiteral("disk-f002.vmdk"), QByteArray(8 * 512, 'b'));
    const QString other = WriteTemp(QStringLiteral("other.vmdk"), QByteArray(512, 'o'));
    const QString descriptor = WriteTemp(QStringLiteral("disk.vmdk"),
                                     VmdkDescriptorText(QStringLiteral("twoGbMaxExtentFlat"),
                                                        {QStringLiteral("RW 8 FLAT \"disk-f001.vmdk\" 0"),
                                                         QStringLiteral("RW 8 FLAT \"disk-f002.vmdk\" 0")}));
    ASSERT_EQ(VmdkReader().Open(descriptor), VirtualOpened);
    UseVirtual('N', descriptor);
    for (const QString &f : {descriptor, e1, e2})
        EXPECT_TRUE(IsSourceFile(f)) << qPrintable(f);
    EXPECT_FALSE(IsSourceFile(other));
    EXPECT_FALSE(DestinationOnSource(TempPath(QString())));

    // A saved file named like an extent is written beside it, without the overwrite question.
    int questions = 0;
    SavingQuestionHooks().overwrite = [&](const QString &) {
        ++questions;
        return 2;
    };
    // Resolving e2 as an existing target writes to a new path without a question, even with
    // yes-for-all scripted, and e2's bytes stay as they were.
    QString path = e2;
    QString name = QStringLiteral("disk-f002.vmdk");
    EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write);
    EXPECT_NE(path, e2);
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(ReadFileBytes(e2), QByteArray(8 * 512, 'b'));

    // A differencing VHD: the image and both parents.
    SectorMap some;
    some[1] = SectorBytes(1, 1);
    // base.vhd has no parent, middle names base and top names middle, so the chain from top spans
    // three files.
    const QString base = WriteTemp(QStringLiteral("base.vhd"), BuildVhd(1 << 20, 64 << 10, 3, some));
    const QString middle = WriteTemp(QStringLiteral("middle.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("base.vhd")));
    const QString top = WriteTemp(QStringLiteral("top.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("middle.vhd")));
    ASSERT_EQ(ProbeVirtualDisk(top).kind, 'H');
    // With the chain opened and accepted, all three files are expected to be source files.
    ASSERT_EQ(OpenVhdParents(VhdReader(), top), VhdChainResult::Accepted);
    UseVirtual('H', top);
    for (const QString &f : {top, middle, base})
        EXPECT_TRUE(IsSourceFile(f)) << qPrintable(f);
    // e1 belonged to the earlier VMDK source; after switching to the VHD it is no longer a source
    // file.
    EXPECT_FALSE(IsSourceFile(e1));
}

}  // namespace
