/*
 * Tests the help page: appending the install folder from the program key's FilePath value to PATH,
 * the size limit set by PathBufferChars, which help addresses from the settings are accepted, and
 * that PATH is extended before the page is opened. The fixture saves PATH and the help-page
 * opener, installs an opener that records each address and reports success, and restores both in
 * TearDown. PATH is process-wide, so without that restore a changed PATH would carry into later
 * tests.
 */
#include "gui/common/HelpPage.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "support/TestSupport.h"

#include <QUrl>

namespace {
class HelpPageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        savedPath_ = qgetenv("PATH");
        savedOpener_ = HelpPageOpener();
        HelpPageOpener() = [this](const QUrl &url) {
            opened_.push_back(url);
            return true;
        };
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath_);
        HelpPageOpener() = savedOpener_;
        StateTest::TearDown();
    }
    std::vector<QUrl> opened_;

private:
    QByteArray savedPath_;
    std::function<bool(const QUrl &)> savedOpener_;
};
}

// std::nullopt means PATH is left as it is. From the cases, the folder must be absolute and
// contain no ':' or NUL, and it is appended even when already present. A trailing ':' is reused
// rather than doubled, and an empty PATH gets nothing.
TEST(InstallFolderPath, AppendsOnlyAbsoluteFolders)
{
    struct Case {
        QByteArray path, folder;
        std::optional<QByteArray> result;
    };
    const Case cases[] = {
        {"/usr/bin", "/opt/norvane", "/usr/bin:/opt/norvane"},
        {"/usr/bin:/opt/norvane", "/opt/norvane", "/usr/bin:/opt/norvane:/opt/norvane"},
        {"/usr/bin:", "/opt/norvane", "/usr/bin:/opt/norvane"},
        {"/usr/bin", "/", "/usr/bin:/"},
        // No value, a relative folder or one that would split into entries: PATH stays.
        {"/usr/bin", "", std::nullopt},
        {"/usr/bin", "norvane", std::nullopt},
        {"/usr/bin", "./norvane", std::nullopt},
        {"/usr/bin", "C:\\Prog", std::nullopt},
        {"/usr/bin", "/opt/a:bin", std::nullopt},
        {"/usr/bin", QByteArray("/opt/a\0b", 8), std::nullopt},
        // PATH missing or empty.
        {"", "/opt/norvane", std::nullopt},
    };
    for (const Case &c : cases) {
        // Names the failing case by its PATH and folder.
        SCOPED_TRACE(c.path.toStdString() + " + " + c.folder.toStdString());
        EXPECT_EQ(PathWithInstallFolder(c.path, c.folder), c.result);
    }
}

TEST(InstallFolderPath, KeepsBelowTheBufferLimit)
{
    const QByteArray folder = "/opt/x";  // adds 7 characters with its ':'
    // "/" + fits.mid(1) has PathBufferChars - 8 characters; adding 7 gives PathBufferChars - 1,
    // the largest result accepted.
    const QByteArray fits(PathBufferChars - 1 - 7, 'a');
    EXPECT_EQ(PathWithInstallFolder("/" + fits.mid(1), folder)->size(), PathBufferChars - 1);
    // The same sum here reaches PathBufferChars exactly, which is rejected.
    const QByteArray tooLong(PathBufferChars - 7, 'a');
    EXPECT_EQ(PathWithInstallFolder("/" + tooLong.mid(1), folder), std::nullopt);
    // A PATH that does not fit the buffer itself is left alone.
    EXPECT_EQ(PathWithInstallFolder(QByteArray(PathBufferChars, 'a'), folder), std::nullopt);
    // This PATH fits by itself, but the 7 added characters would pass the limit.
    EXPECT_EQ(PathWithInstallFolder(QByteArray(PathBufferChars - 1, 'a'), folder), std::nullopt);
}

TEST_F(HelpPageTest, InstallFolderFromTheProgramKeyGoesOnPath)
{
    qputenv("PATH", "/usr/bin");
    AddInstallFolderToPath();
    // With no FilePath value, PATH keeps its value.
    EXPECT_EQ(qgetenv("PATH"), QByteArray("/usr/bin"));  // no key: nothing added

    WriteRegistryString(ProgramIdentity.ProductKeyName, QStringLiteral("FilePath"), QStringLiteral("/opt/norvane"));
    AddInstallFolderToPath();
    EXPECT_EQ(qgetenv("PATH"), QByteArray("/usr/bin:/opt/norvane"));
    AddInstallFolderToPath();
    // Each call appends again; there is no check for a folder already on PATH.
    EXPECT_EQ(qgetenv("PATH"), QByteArray("/usr/bin:/opt/norvane:/opt/norvane"));

    WriteRegistryString(ProgramIdentity.ProductKeyName, QStringLiteral("FilePath"), QStringLiteral("bin"));
    AddInstallFolderToPath();
    // A relative FilePath leaves PATH unchanged.
    EXPECT_EQ(qgetenv("PATH"), QByteArray("/usr/bin:/opt/norvane:/opt/norvane"));
}

TEST_F(HelpPageTest, OpensTheAddressSettingOrTheDefault)
{
    const QString key = ProgramIdentity.ProductKeyName + QStringLiteral("\\Settings");
    // setting is nullptr where nothing is written, so the default comes from an empty Settings
    // key.
    struct Case {
        const char *setting;
        QString expected;
    };
    // From the cases, only http and https addresses from the setting are used; a file URL, a bare
    // path, another scheme or an empty value fall back to the default.
    const Case cases[] = {
        {nullptr, DefaultHelpPageAddress()},
        {"https://help.tandrel.example/salvadrix", QStringLiteral("https://help.tandrel.example/salvadrix")},
        {"http://intranet.example/help", QStringLiteral("http://intranet.example/help")},
        {"file:///etc/passwd", DefaultHelpPageAddress()},
        {"/usr/bin/xterm", DefaultHelpPageAddress()},
        {"javascript:alert(1)", DefaultHelpPageAddress()},
        {"", DefaultHelpPageAddress()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(none)");
        // Each later case overwrites the value, so no case depends on the one before it.
        if (c.setting)
            WriteRegistryString(key, QStringLiteral("HelpPageAddress"), QString::fromUtf8(c.setting));
        opened_.clear();
        // The opener receives the same address that HelpPageAddress reports.
        EXPECT_EQ(HelpPageAddress(), c.expected);
        OpenHelpPage();
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0], QUrl(c.expected));
    }
    // The fallback address itself uses https.
    EXPECT_TRUE(QUrl(DefaultHelpPageAddress()).scheme() == QLatin1String("https"));
}

TEST_F(HelpPageTest, HelpPageAddsTheInstallFolderFirst)
{
    qputenv("PATH", "/usr/bin");
    WriteRegistryString(ProgramIdentity.ProductKeyName, QStringLiteral("FilePath"), QStringLiteral("/opt/norvane"));
    QByteArray pathWhenOpened;
    HelpPageOpener() = [&](const QUrl &) {
        // Captures PATH at the moment of opening, to show the folder was added before the opener
        // ran.
        pathWhenOpened = qgetenv("PATH");
        return true;
    };
    OpenHelpPage();
    EXPECT_EQ(pathWhenOpened, QByteArray("/usr/bin:/opt/norvane"));
    // A PATH that cannot take the folder still opens the page.
    qputenv("PATH", QByteArray(PathBufferChars, 'a'));
    pathWhenOpened.clear();
    OpenHelpPage();
    // The too-long PATH is kept as it was, and the page is still opened.
    EXPECT_EQ(pathWhenOpened, QByteArray(PathBufferChars, 'a'));
}
