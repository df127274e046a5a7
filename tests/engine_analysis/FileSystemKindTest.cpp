/*
 * Checks that file system names parse only in their exact upper-case spelling, while empty,
 * other-case, padded and unknown names give Other. It also checks each kind's FAT flag, root
 * folder id and name.
 */
#include "engine/FileSystemKind.h"

#include <gtest/gtest.h>

namespace {

TEST(FileSystemKindTest, NamesParseExactlyAndGiveTheRootId)
{
    struct Case {
        const char *name;
        FileSystemKind kind;
        bool fat;
        std::optional<uint32_t> root;
    };
    const Case cases[] = {
        {"FAT12", FileSystemKind::Fat12, true, 0u},
        {"FAT16", FileSystemKind::Fat16, true, 0u},
        {"FAT32", FileSystemKind::Fat32, true, 0u},
        {"NTFS", FileSystemKind::Ntfs, false, 5u},
        {"UNKNOWN", FileSystemKind::Other, false, std::nullopt},
        {"", FileSystemKind::Other, false, std::nullopt},
        {"ntfs", FileSystemKind::Other, false, std::nullopt},
        {"Fat32", FileSystemKind::Other, false, std::nullopt},
        {"FAT32 ", FileSystemKind::Other, false, std::nullopt},
        {"exFAT", FileSystemKind::Other, false, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        const FileSystemKind kind = FileSystemKindOf(name);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(IsFatKind(kind), c.fat);
        // The root folder id is 0 for the FAT kinds and 5 for NTFS; Other has none.
        EXPECT_EQ(RootFolderIdOf(kind), c.root);
        // The name of a known kind is the name it was parsed from.
        EXPECT_EQ(FileSystemKindName(kind), kind == FileSystemKind::Other ? QString() : name);
    }
}

} // namespace
