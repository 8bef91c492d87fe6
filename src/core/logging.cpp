#include "logging.h"

#include "platformpaths.h"
#include "privatefile.h"
#include "settings.h"
#include "singleton.h"

#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QTextStream>
#include <QThread>
#include <QtDebug>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace VelHelper {

namespace {

const char* levelTag(int level)
{
    switch (level) {
    case LogFatal: return "FATAL: ";
    case LogError: return "ERROR: ";
    case LogWarn: return "WARN: ";
    case LogInfo: return "INFO: ";
    case LogDebug: return "DEBUG: ";
    case LogTrace: return "TRACE: ";
    default: return "";
    }
}

// Characters that end a line in a file or a viewer, or that a terminal acts on.
bool needsEscape(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029;
}

// Logged values come from pages and manifests; escaped, none of them can end
// its line early and write a line that looks like the agent's own.
QString escaped(const QString& text)
{
    if (std::none_of(text.begin(), text.end(), needsEscape))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            if (!needsEscape(c))
                out += c;
            else if (c.unicode() < 0x100)
                out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

// The time stamp and the level's tag that begin every line.
QString lineStart(int level)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QLatin1Char(' ')
        + QLatin1String(levelTag(level));
}

// The environment's log folder when no other user can change it (a file or
// link of theirs at the log's path would take the agent's lines and a
// rotation's truncation); otherwise the default one, with the reason in
// `refused` when the environment named a folder.
QString chooseLogDir(QString* refused)
{
    const QString fromEnv = Settings().getLogPathFromEnv();
    if (!fromEnv.isNull() && Platform::isPrivateFolder(fromEnv, true, refused))
        return fromEnv;
    return Platform::userLogsDir();
}

} // namespace

LoggerControllerDef* logSink()
{
    return Singleton<LoggerControllerDef>::instance();
}

long long logPointer(const void* pointer)
{
    return static_cast<long long>(reinterpret_cast<quintptr>(pointer));
}

long long logThreadId()
{
    return logPointer(QThread::currentThreadId());
}

Logging::Logging(int level)
    : level(level)
{
    // Lines above the verbosity are most of them (a TRACE line every
    // heartbeat tick): they stay a null line and cost next to nothing.
    const LoggerControllerDef* sink = logSink();
    if (sink && level > sink->verbosityLevel())
        return;
    line = lineStart(level);
}

Logging::~Logging()
{
    LoggerControllerDef* sink = logSink();
    if (sink && !line.isNull())
        sink->log(line, level);
}

Logging& Logging::operator<<(const QString& text)
{
    if (line.isNull())
        return *this;
    line += escaped(text);
    line += QLatin1Char(' ');
    return *this;
}

Logging& Logging::operator<<(int value)
{
    if (line.isNull())
        return *this;
    line += QString::number(value);
    line += QLatin1Char(' ');
    return *this;
}

Logging& Logging::operator<<(long long value)
{
    if (line.isNull())
        return *this;
    if (value < 0)
        line += QLatin1Char('-') + QString::number(0ULL - static_cast<unsigned long long>(value), 16);
    else
        line += QString::number(value, 16);
    line += QLatin1Char(' ');
    return *this;
}

LoggerControllerDef::LoggerControllerDef()
{
    Init();
}

LoggerControllerDef::~LoggerControllerDef()
{
    shutdown();
}

void LoggerControllerDef::Init()
{
    verbosity.storeRelaxed(Settings().logLevel());
    QString refused;
    path = chooseLogDir(&refused) + QLatin1Char('/') + Platform::logFileName();
    file = new QFile(path);
    QString reason;
    const QFileDevice::FileError error = openFile(false, &reason);
    if (error != QFileDevice::NoError)
        qCritical().noquote() << "ERROR: Opening qFile: " << int(error) << path + QLatin1Char(':') << reason;
    // Straight to this sink: a Logging statement would wait for the sink
    // being made here.
    if (!refused.isEmpty()) {
        log(lineStart(LogError) + QStringLiteral("Alternate log folder not used, using the default one:  ") + refused
                + QLatin1Char(' '),
            LogError);
    }
}

void LoggerControllerDef::shutdown()
{
    verbosity.storeRelaxed(0);
    QMutexLocker lock(&mutex);
    delete stream;
    stream = nullptr;
    delete file;
    file = nullptr;
}

QString LoggerControllerDef::getLogDir()
{
    QString refused;
    return chooseLogDir(&refused);
}

QString LoggerControllerDef::getFilePath()
{
    return getLogDir() + QLatin1Char('/') + Platform::logFileName();
}

void LoggerControllerDef::setVerbosityLevel(int level)
{
    if (level >= 0 && level <= 6)
        verbosity.storeRelaxed(level);
}

QFileDevice::FileError LoggerControllerDef::openFile(bool truncate, QString* reason)
{
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered
        | (truncate ? QIODevice::Truncate : QIODevice::Append);
    if (file->isOpen())
        file->close();
    // A file opened from a handle forgets its name; size() of the closed
    // file needs it back.
    file->setFileName(path);
    // Never through a link: one at the log's path would aim the lines, and a
    // rotation's truncation, at some other file of the user. Only the user
    // reads the log, also one the installer or an older version began.
    QString why;
    const int fd = Platform::openPrivateFile(path, O_WRONLY | (truncate ? O_TRUNC : O_APPEND), &why);
    if (fd < 0) {
        if (reason)
            *reason = why;
        return QFileDevice::OpenError;
    }
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (reason)
            *reason = file->errorString();
        return file->error();
    }
    delete stream;
    stream = new QTextStream(file);
    stream->setCodec("UTF-8");
    return QFileDevice::NoError;
}

void LoggerControllerDef::log(const QString& line, int level)
{
    if (verbosity.loadRelaxed() < level)
        return;
    QMutexLocker lock(&mutex);
    if (!file)
        return;
    if (stream) {
        *stream << line << '\n';
        stream->flush();
        if (level <= LogWarn)
            qCritical().noquote() << line;
    }
    ++lineCounter;
    // The size is looked at on every hundredth line only, after the line is in.
    if (lineCounter % 100 == 1 && file->size() > rotateAboveBytes)
        rotate();
}

void LoggerControllerDef::rotate()
{
    const QString backup = path + QStringLiteral(".prv");
    if (QFile::exists(backup))
        QFile::remove(backup);
    if (!QFile::copy(path, backup))
        qCritical().noquote() << "ERROR: Failed to make a backup copy of existing log";
    // A failed reopen leaves the old stream off; a later rotation check retries.
    if (openFile(true) != QFileDevice::NoError) {
        delete stream;
        stream = nullptr;
    }
}

} // namespace VelHelper
