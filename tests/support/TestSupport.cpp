#include "support/TestSupport.h"
#include "platform/DeviceMap.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

QString FixturePath(const QString &name)
{
    return QStringLiteral(NV_FIXTURE_DIR "/") + name;
}

void StateTest::SetUp()
{
    ASSERT_TRUE(temp_.isValid());
    ResetSharedState();
    InitProgramIdentity();
    SetSettingsFile(temp_.filePath(QStringLiteral("settings.ini")));
    UiHooks() = UiHookTable();
}

void StateTest::TearDown()
{
    UiHooks() = UiHookTable();
    ResetSharedState();
    SetSettingsFile(QString());
}

QString StateTest::TempPath(const QString &name) const
{
    return temp_.filePath(name);
}

bool WriteFileBytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

QByteArray ReadFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool WaitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}
