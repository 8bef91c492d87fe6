#include "crashreporter.h"

#include "platformpaths.h"

#include <QDateTime>
#include <QFile>
#include <QtDebug>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

const int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// A crash loop must not fill the disk: the newest reports tell enough.
constexpr int keptReports = 20;

// Prepared before any crash: the handler may only make async-signal-safe calls.
char reportsFolder[4096];
char reportPath[4096];
char reportHeader[256];

void writeText(int fd, const char* text)
{
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
}

struct Report
{
    timespec written;
    char name[256];
};

bool olderThan(const Report& a, const Report& b)
{
    if (a.written.tv_sec != b.written.tv_sec)
        return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec)
        return a.written.tv_nsec < b.written.tv_nsec;
    return strcmp(a.name, b.name) < 0;
}

bool isReportName(const char* name)
{
    const size_t length = strlen(name);
    return length > 6 && strcmp(name + length - 6, ".crash") == 0;
}

// The oldest reports of one pass through the folder, oldest first.
constexpr int batchSize = 64;
Report batch[batchSize];

// Adds a report to the batch when it is among the oldest seen so far.
void consider(const Report& report, int* held)
{
    int at = *held;
    while (at > 0 && olderThan(report, batch[at - 1]))
        --at;
    if (at == batchSize)
        return;
    const int last = *held < batchSize ? *held : batchSize - 1;
    memmove(&batch[at + 1], &batch[at], sizeof(Report) * size_t(last - at));
    batch[at] = report;
    if (*held < batchSize)
        ++*held;
}

// Removes all but the newest `keptReports` reports. Only async-signal-safe
// calls, since the crash handler runs it too; a pass removes up to a batch.
void removeOldReports()
{
    for (;;) {
        const int folder = open(reportsFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return;
        int count = 0;
        int held = 0;
        char entries[4096];
        ssize_t got;
        while ((got = getdents64(folder, entries, sizeof entries)) > 0) {
            for (ssize_t offset = 0; offset < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
                offset += entry->d_reclen;
                struct stat st;
                if (!isReportName(entry->d_name) || strlen(entry->d_name) >= sizeof(Report::name)
                    || fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                ++count;
                Report report;
                report.written = st.st_mtim;
                strcpy(report.name, entry->d_name);
                consider(report, &held);
            }
        }
        const int excess = count - keptReports;
        int removed = 0;
        for (int i = 0; i < excess && i < held; ++i)
            removed += unlinkat(folder, batch[i].name, 0) == 0 ? 1 : 0;
        close(folder);
        // A folder that refuses removals (read-only) ends the work too.
        if (excess <= held || removed == 0)
            return;
    }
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
        removeOldReports();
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
    // Reports hold the program's state at its end: for this user alone.
    QString why;
    if (!makePrivateFolder(reportsDir(), &why)) {
        qWarning().noquote() << "Crash reports off:" << why;
        return;
    }
    qstrncpy(reportsFolder, QFile::encodeName(reportsDir()).constData(), sizeof reportsFolder);
    removeOldReports();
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
