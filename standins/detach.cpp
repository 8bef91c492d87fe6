/*
 * runDetached forks twice. The first child starts a session, forks the grandchild that runs body,
 * and exits at once so that the caller's waitpid returns. The caller then blocks on the report
 * pipe until every write end is closed. End of file gives 0, and a full int gives the reported
 * errno.
 */
#include "detach.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Standin {

namespace {

[[noreturn]] void reportAndExit(int reportFd)
{
    // Saved first, since write may change errno.
    const int error = errno;
    if (reportFd >= 0)
        (void)!write(reportFd, &error, sizeof error);
    _exit(127);
}

void useDevNull()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    for (int target = 0; target <= 2; ++target)
        dup2(fd, target);
    // Keeps fd open when it is already one of 0-2.
    if (fd > 2)
        close(fd);
}

} // namespace

int runDetached(const std::function<void(int)>& body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(fds[0]);
        close(fds[1]);
        return error;
    }
    if (child == 0) {
        close(fds[0]);
        if (setsid() < 0)
            reportAndExit(fds[1]);
        // The second fork leaves a process that leads no session, so it can
        // never take a controlling terminal, and that init adopts.
        const pid_t grandchild = fork();
        if (grandchild < 0)
            reportAndExit(fds[1]);
        if (grandchild == 0) {
            if (chdir("/") != 0)
                reportAndExit(fds[1]);
            useDevNull();
            body(fds[1]);
            _exit(0);
        }
        _exit(0);
    }
    close(fds[1]);
    // Reaps the first child, retrying when a signal interrupts the wait.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int reported = 0;
    ssize_t got;
    do {
        got = read(fds[0], &reported, sizeof reported);
    } while (got < 0 && errno == EINTR);
    close(fds[0]);
    return got == static_cast<ssize_t>(sizeof reported) ? reported : 0;
}

void execOrExit(const std::vector<std::string>& argv, int reportFd)
{
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives fork and exec, so it is cleared first.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
        signal(sig, SIG_DFL);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // There is no PATH search, so argv[0] must be the program's path.
    execv(args[0], args.data());
    reportAndExit(reportFd);
}

} // namespace Standin
