// Arguments that are not UTF-8: paths taken as the bytes the shell gives.
#include "CliRun.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

namespace {

class CliArgumentsTest : public StateTest {};

TEST_F(CliArgumentsTest, APathWhoseNameIsNotUtf8Opens)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QByteArray folder = QFile::encodeName(temp_.path());
    const QByteArray source = folder + "/src\xff.img", dest = folder + "/out\xfe";
    {
        const QByteArray bytes = ReadFileBytes(FixturePath(QStringLiteral("fat32.img")));
        FILE *f = std::fopen(source.constData(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f), size_t(bytes.size()));
        std::fclose(f);
    }
    ASSERT_EQ(::mkdir(dest.constData(), 0777), 0);
    const QString program = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    const ProgramResult list = RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                                QStringLiteral("exec \"$0\" list \"$(printf '%s/src\\377.img' \"$1\")\""),
                                                                program, temp_.path()});
    EXPECT_TRUE(list.Ok()) << list.err.constData();
    EXPECT_TRUE(list.out.contains("Media/photo.jpg")) << list.out.constData();
    const ProgramResult recover = RunProgram(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("exec \"$0\" recover --include '*.jpg' \"$(printf '%s/src\\377.img' \"$1\")\" \"$(printf '%s/out\\376' \"$1\")\""),
         program, temp_.path()});
    EXPECT_TRUE(recover.Ok()) << recover.err.constData();
    EXPECT_EQ(::access((dest + "/Media/photo.jpg").constData(), F_OK), 0);
}

} // namespace
