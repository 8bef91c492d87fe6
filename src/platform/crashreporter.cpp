#include "crashreporter.h"

#include "platformpaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtDebug>

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Prepared before any crash: the handler may only make async-signal-safe calls.
char reportPath[4096];
char reportHeader[256];

void writeText(int fd, const char* text)
{
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
}

void crashHandler(int sig)
{
    const int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeText(fd, reportHeader);
        writeText(fd, "Signal: ");
        writeText(fd, strsignal(sig)); // not strictly safe, but only reads a table
        writeText(fd, "\nBacktrace:\n");
        void* frames[64];
        backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
        close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

CrashReporter& CrashReporter::sharedManager()
{
    static CrashReporter reporter;
    return reporter;
}

QString CrashReporter::reportsDir()
{
    return userLogsDir() + QStringLiteral("/CrashReports");
}

void CrashReporter::configureWithIdentifier(const QString& appIdentifier)
{
    identifier = appIdentifier;
}

void CrashReporter::startManager()
{
    if (started)
        return;
    QDir().mkpath(reportsDir());
    const QString name = QStringLiteral("%1/%2-%3.crash")
                             .arg(reportsDir(), QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss")))
                             .arg(getpid());
    qstrncpy(reportPath, QFile::encodeName(name).constData(), sizeof reportPath);
    qstrncpy(reportHeader,
             QStringLiteral("Identifier: %1\nSubmission: %2\n")
                 .arg(identifier, manager.automaticSubmission() ? QStringLiteral("automatic") : QStringLiteral("manual"))
                 .toUtf8()
                 .constData(),
             sizeof reportHeader);

    // The first backtrace() loads the unwinder, which allocates; done here, a
    // crash inside the allocator still gets its report.
    void* frames[1];
    backtrace(frames, 1);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = crashHandler;
    sigemptyset(&action.sa_mask);
    for (int sig : fatalSignals)
        sigaction(sig, &action, nullptr);
    started = true;
    if (debugLog)
        qDebug().noquote() << "Crash reporter started, reports go to" << reportsDir();
}

} // namespace Platform
} // namespace VelHelper
