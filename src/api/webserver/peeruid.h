#pragma once

#include <netinet/in.h>

namespace WebServer {

// The user owning the other end of a TCP connection on this machine, as the
// kernel's socket table has it: `local` is our end, `peer` the client's.
// -1 when the table has no such socket (a client elsewhere) or cannot be read.
long loopbackPeerUid(const sockaddr_in& local, const sockaddr_in& peer);

} // namespace WebServer
