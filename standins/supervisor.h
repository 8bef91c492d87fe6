#pragma once

#include <string>

namespace Standin {

struct Job
{
    std::string program;
    bool keepAlive = false;
    bool runAtLoad = false;
};

// The body of a loaded job's detached supervisor. Writes its pid into the
// locked pid file (whose lock it keeps for life), reports readiness, then runs
// the program when the job says so and, with KeepAlive, again whenever it
// exits, after a back-off that grows while it keeps failing fast. SIGTERM ends
// the program (SIGKILL when it lingers) and then the supervisor; a supervisor
// that dies otherwise takes its program with it.
[[noreturn]] void supervise(const Job& job, int pidFd, int reportFd);

} // namespace Standin
