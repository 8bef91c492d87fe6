#pragma once

#include <netinet/in.h>

namespace WebServer {

// The kernel's table of TCP sockets, read for who owns the other end of a
// connection on this machine. Its reader stays open, so that a lookup needs
// no descriptor of its own when descriptors run short.
class SocketTable
{
public:
    SocketTable() = default;
    ~SocketTable();
    SocketTable(const SocketTable&) = delete;
    SocketTable& operator=(const SocketTable&) = delete;

    // The user owning the client's socket: `local` is our end, `peer` the
    // client's. -1 when the table has no such socket (a client elsewhere) or
    // cannot be read.
    long peerUid(const sockaddr_in& local, const sockaddr_in& peer);

private:
    int fd = -1;
};

} // namespace WebServer
