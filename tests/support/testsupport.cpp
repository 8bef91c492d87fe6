/*
 * Helpers shared by the tests: paths fixed at compile time, reading and writing files, running
 * programs, probes of permissions and ownership, and QTest data rows for unsafe folders and
 * undecodable archives.
 */
#include "testsupport.h"

#include "identity.h"
#include "logging.h"
#include "velprocess.h"

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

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

QString listenerIdentity()
{
    return QStringLiteral(VEL_TEST_TLS_IDENTITY);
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
    // The size is passed explicitly, so embedded NUL bytes are kept.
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
    // A short write counts as failure.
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

// Polls every 2 ms, and everRunning stays true once any poll saw the task running. A task that
// runs briefly and is caught by one poll gives false.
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
    // A program that never starts or outlives the 20 s gives -1, and its standard error is not
    // read.
    if (!process.waitForFinished(20000))
        return -1;
    if (errorOutput)
        *errorOutput = process.readAllStandardError();
    return process.exitCode();
}

int modeOf(const QString& path)
{
    struct stat st;
    // lstat does not follow a link; the mask keeps the permission bits plus setuid, setgid and
    // sticky, so a 0755 folder gives 0755.
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool chownToOtherUser(const QString& path)
{
    const uid_t other = 4242;
    // Possible only with effective uid 0; lchown changes a link itself, not its target.
    return geteuid() == 0 && lchown(QFile::encodeName(path).constData(), other, other) == 0;
}

QStringList asOtherUser(const QStringList& command)
{
    return QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
}

QString whyNoOtherUser()
{
    // The probe runs once per process; every later call returns the cached answer.
    static const QString why = [] {
        const QStringList probe = asOtherUser({"true"});
        QByteArray error;
        const int exitCode = runProgram(probe.first(), probe.mid(1), &error);
        if (exitCode == 0)
            return QString();
        return "cannot run a program as another user here: "
            + (error.isEmpty() ? QString("setpriv did not finish") : QString::fromLocal8Bit(error).trimmed());
    }();
    return why;
}

void addUnsafeFolderRows()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // Each row pairs a kind for makeUnsafeFolder with the reason text expected for it.
    QTest::newRow("cannot be created") << "uncreatable" << "cannot be created: Not a directory";
    QTest::newRow("writable by others") << "shared" << "is writable by others";
    QTest::newRow("a link") << "link" << "is not a folder (or is a link)";
    QTest::newRow("another user's") << "foreign" << "is not owned by this user";
}

QString makeUnsafeFolder(const QString& kind, const QString& path, const QString& linkTarget)
{
    // Nothing is created here; the path lies below a file, so the creation attempt itself must
    // fail.
    if (kind == "uncreatable")
        return "/dev/null/" + QFileInfo(path).fileName();
    if (kind == "link")
        return QFile::link(linkTarget, path) ? path : QString();
    if (!QDir().mkdir(path))
        return QString();
    if (kind == "shared")
        return QFile::setPermissions(path, QFile::Permissions(0x7777)) ? path : QString();
    // An unrecognised kind gives a plain new folder.
    return kind != "foreign" || chownToOtherUser(path) ? path : QString();
}

ToolArchive makeToolArchive(const QString& kind, const QString& path)
{
    const QString script = QStringLiteral(VEL_TEST_SOURCE_DIR "/support/make-archive.py");
    // The script receives the kind and the output path as its arguments.
    const int exitCode = runProgram("python3", {script, kind, path});
    // 77: the tool is not installed.
    return exitCode == 0 ? ToolArchive::Made : exitCode == 77 ? ToolArchive::ToolMissing : ToolArchive::Failed;
}

void addUndecodableArchiveRows()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("Info-ZIP zip -P") << "zip-P" << "encrypted";
    QTest::newRow("7-Zip AES") << "7z-aes" << "encrypted";
    QTest::newRow("Python BZIP2") << "py-bzip2" << "compression method 12 not supported";
    QTest::newRow("Python LZMA") << "py-lzma" << "compression method 14 not supported";
    QTest::newRow("7-Zip Deflate64") << "7z-deflate64" << "compression method 9 not supported";
    QTest::newRow("7-Zip PPMd") << "7z-ppmd" << "compression method 98 not supported";
    QTest::newRow("CRC mismatch") << "crc" << "CRC mismatch";
    QTest::newRow("one byte short") << "size" << "size mismatch, 9491 bytes declared, 9490 read";
}

} // namespace VelTest
