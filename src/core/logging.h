#pragma once

#include <QAtomicInt>
#include <QFileDevice>
#include <QMutex>
#include <QString>

class QFile;
class QTextStream;

namespace VelHelper {

enum LogLevel { LogFatal = 1, LogError = 2, LogWarn = 3, LogInfo = 4, LogDebug = 5, LogTrace = 6 };

// One log statement: items are streamed in, the finished line goes to the
// process-wide sink when the statement goes out of scope.
class Logging
{
public:
    explicit Logging(int level);
    ~Logging();

    Logging& operator<<(const QString& text);
    Logging& operator<<(const char* text) { return *this << QString::fromUtf8(text); }
    Logging& operator<<(int value);
    Logging& operator<<(long long value);

private:
    Q_DISABLE_COPY(Logging)
    int level;
    QString line;
};

// The log sink: file, verbosity filter and rotation, shared by all threads.
class LoggerControllerDef
{
public:
    static constexpr qint64 rotateAboveBytes = 6 * 1024 * 1024;

    LoggerControllerDef();
    ~LoggerControllerDef();

    void Init();
    // Closes the file for good; later lines are dropped (see Singleton).
    void shutdown();

    static QString getLogDir();
    static QString getFilePath();
    void setVerbosityLevel(int level);
    int verbosityLevel() const { return verbosity.loadRelaxed(); }
    void log(const QString& line, int level);

private:
    Q_DISABLE_COPY(LoggerControllerDef)
    // NoError, or the error with its cause in `reason` when given.
    QFileDevice::FileError openFile(bool truncate, QString* reason = nullptr);
    void rotate();

    QString path; // of the log file, chosen once at Init
    QFile* file = nullptr;
    QTextStream* stream = nullptr;
    QAtomicInt verbosity{0};
    QMutex mutex;
    int lineCounter = 0;
};

LoggerControllerDef* logSink();

// A pointer as log lines show it (a 64-bit item), e.g. to tell clients apart.
long long logPointer(const void* pointer);
// The calling thread's identifier as log lines show it.
long long logThreadId();

} // namespace VelHelper
