#include "testsupport.h"

#include "identity.h"
#include "logging.h"
#include "velprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>

// Outside the namespace: Q_INIT_RESOURCE declares the resource function in
// the namespace it is used in.
static void initCoreResources()
{
    Q_INIT_RESOURCE(velhelper);
}

namespace VelTest {

void initAgentResources()
{
    initCoreResources();
}

void setAgentIdentity()
{
    VelHelper::setApplicationIdentity();
    QSettings::setDefaultFormat(QSettings::NativeFormat);
}

QString devKeysDir()
{
    return QStringLiteral(VEL_TEST_DEVKEYS_DIR);
}

QString agentExecutable()
{
    return QStringLiteral(VEL_TEST_AGENT_EXECUTABLE);
}

QString bundleDir()
{
    return QStringLiteral(VEL_TEST_BUNDLE_DIR);
}

QString readFile(const QString& path)
{
    const QByteArray data = readBytes(path);
    return QString::fromUtf8(data.constData(), data.size());
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QString logText()
{
    return readFile(VelHelper::LoggerControllerDef::getFilePath());
}

QString childProgram(const QString& name)
{
    return QStringLiteral(VEL_TEST_CHILDREN_DIR "/") + name;
}

bool endsWithoutRunning(const VelHelper::VelProcess& task, int timeoutMs)
{
    bool everRunning = false;
    QElapsedTimer waited;
    waited.start();
    while (!task.isTerminated() && waited.elapsed() < timeoutMs) {
        everRunning |= task.isRunning();
        QThread::msleep(2);
    }
    return task.isTerminated() && !everRunning && !task.isRunning();
}

QString fixturePath(const QString& relative)
{
    return QStringLiteral(VEL_TEST_SOURCE_DIR "/fixtures/") + relative;
}

int runProgram(const QString& program, const QStringList& arguments, QByteArray* errorOutput,
               const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(20000))
        return -1;
    if (errorOutput)
        *errorOutput = process.readAllStandardError();
    return process.exitCode();
}

} // namespace VelTest
