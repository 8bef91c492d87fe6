/*
 * One handler for SIGTERM, SIGINT and SIGHUP writes the signal number as a byte into a nonblocking
 * pipe. A notifier on the read end then runs readSignal in the event loop, which drains the pipe
 * and emits received with the signal's name. The pipe ends are file-wide, hence one object per
 * process.
 */
#include "stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

const struct
{
    int number;
    const char* name;
} stopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// The handler may only make async-signal-safe calls: it hands the signal's
// number to the event loop through a pipe.
int pipeEnds[2] = {-1, -1};

void onStopSignal(int sig)
{
    // write may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!write(pipeEnds[1], &number, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject* parent)
    : QObject(parent)
{
    // Without a pipe no handler is installed and notifier stays null, so the destructor does
    // nothing.
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const auto& stop : stopSignals)
        sigaction(stop.number, &action, nullptr);
}

StopSignals::~StopSignals()
{
    if (!notifier)
        return;
    for (const auto& stop : stopSignals)
        signal(stop.number, SIG_DFL);
    delete notifier;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    pipeEnds[0] = pipeEnds[1] = -1;
}

void StopSignals::readSignal()
{
    unsigned char number;
    while (read(pipeEnds[0], &number, 1) == 1) {
        for (const auto& stop : stopSignals) {
            if (stop.number == number)
                emit received(QLatin1String(stop.name));
        }
    }
}

} // namespace Platform
} // namespace VelHelper
