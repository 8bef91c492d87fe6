#include "logging.h"

#include "platformpaths.h"
#include "settings.h"
#include "singleton.h"

#include <QDateTime>
#include <QFile>
#include <QMutexLocker>
#include <QTextStream>
#include <QThread>
#include <QtDebug>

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
    line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    line += QLatin1Char(' ');
    line += QLatin1String(levelTag(level));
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
    line += text;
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
    file = new QFile(getFilePath());
    if (!openFile(false))
        qCritical().noquote() << "ERROR: Opening qFile: " << int(file->error());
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
    const QString fromEnv = Settings().getLogPathFromEnv();
    return fromEnv.isNull() ? Platform::userLogsDir() : fromEnv;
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

bool LoggerControllerDef::openFile(bool truncate)
{
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered
        | (truncate ? QIODevice::Truncate : QIODevice::Append);
    if (file->isOpen())
        file->close();
    if (!file->open(mode))
        return false;
    delete stream;
    stream = new QTextStream(file);
    stream->setCodec("UTF-8");
    return true;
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
    const QString backup = getFilePath() + QStringLiteral(".prv");
    if (QFile::exists(backup))
        QFile::remove(backup);
    if (!QFile::copy(file->fileName(), backup))
        qCritical().noquote() << "ERROR: Failed to make a backup copy of existing log";
    // A failed reopen leaves the old stream off; a later rotation check retries.
    if (!openFile(true)) {
        delete stream;
        stream = nullptr;
    }
}

} // namespace VelHelper
