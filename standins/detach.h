#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Standin {

// Runs `body` in a grandchild that has a session of its own, "/" as working
// folder and /dev/null as standard streams, so it outlives the caller and no
// terminal or caller's folder is held. `body` gets the write end of a
// close-on-exec report pipe: closing it (or a successful exec) reports
// success, writing an errno value reports failure. Returns 0 or that errno.
int runDetached(const std::function<void(int reportFd)>& body);

// In a forked child: default signal handling again, then exec. On failure
// reports errno on reportFd (when not -1) and exits with 127.
[[noreturn]] void execOrExit(const std::vector<std::string>& argv, int reportFd);

} // namespace Standin
