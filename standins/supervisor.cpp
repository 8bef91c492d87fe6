#include "supervisor.h"

#include "detach.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Standin {

namespace {

constexpr int childGraceSeconds = 3;
constexpr int quickExitSeconds = 10;
constexpr int maxBackoffSeconds = 10;

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    return set;
}

time_t now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Waits up to `seconds` for one of the handled signals; 0 on time-out.
int waitSignal(const sigset_t& set, int seconds)
{
    const timespec limit{seconds, 0};
    int sig;
    do {
        sig = sigtimedwait(&set, nullptr, &limit);
    } while (sig < 0 && errno == EINTR);
    return sig < 0 ? 0 : sig;
}

bool isStop(int sig)
{
    return sig == SIGTERM || sig == SIGINT;
}

// Reaps every finished child; true when `child` was among them.
bool reaped(pid_t child)
{
    bool found = false;
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        found = found || pid == child;
    return found;
}

void stopChild(const sigset_t& set, pid_t child)
{
    if (child <= 0)
        return;
    kill(child, SIGTERM);
    const time_t deadline = now() + childGraceSeconds;
    while (!reaped(child)) {
        const time_t left = deadline - now();
        if (left <= 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return;
        }
        waitSignal(set, static_cast<int>(left));
    }
}

pid_t spawn(const std::string& program)
{
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The program ends with its supervisor, whatever kills that: a
        // program left behind would run beside the next load's. The
        // supervisor forks from its only thread, the one the kernel watches;
        // a supervisor that died before the request leaves us adopted.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor)
            _exit(127);
        execOrExit({program}, -1);
    }
    return pid;
}

// A program that keeps failing fast is retried ever more slowly. True when a
// stop request came in meanwhile.
bool stopDuringBackoff(const sigset_t& set, int* backoff)
{
    const time_t until = now() + *backoff;
    for (time_t left = *backoff; left > 0; left = until - now()) {
        if (isStop(waitSignal(set, static_cast<int>(left))))
            return true;
    }
    *backoff = *backoff * 2 > maxBackoffSeconds ? maxBackoffSeconds : *backoff * 2;
    return false;
}

} // namespace

void supervise(const Job& job, int pidFd, int reportFd)
{
    const sigset_t set = handledSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);

    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(pidFd, 0) != 0 || pwrite(pidFd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        (void)!write(reportFd, &error, sizeof error);
        _exit(1);
    }
    close(reportFd);

    bool running = job.runAtLoad || job.keepAlive;
    int backoff = 1;
    pid_t child = 0;
    time_t started = 0;
    for (;;) {
        if (running && child <= 0) {
            started = now();
            child = spawn(job.program);
            if (child < 0 && stopDuringBackoff(set, &backoff))
                _exit(0);
            if (child < 0)
                continue;
        }
        int sig;
        do {
            sig = sigwaitinfo(&set, nullptr);
        } while (sig < 0 && errno == EINTR);
        if (isStop(sig)) {
            stopChild(set, child);
            _exit(0);
        }
        if (sig != SIGCHLD || !reaped(child))
            continue;
        child = 0;
        running = job.keepAlive;
        if (running && now() - started >= quickExitSeconds)
            backoff = 1;
        else if (running && stopDuringBackoff(set, &backoff))
            _exit(0);
    }
}

} // namespace Standin
