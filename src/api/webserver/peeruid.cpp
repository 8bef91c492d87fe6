#include "peeruid.h"

#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

namespace WebServer {

SocketTable::~SocketTable()
{
    if (fd >= 0)
        close(fd);
}

long SocketTable::peerUid(const sockaddr_in& local, const sockaddr_in& peer)
{
    if (fd < 0)
        fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;

    // One exact lookup: the client's socket has the peer's address as its own
    // and ours as its destination.
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = peer.sin_port;
    query.request.id.idiag_dport = local.sin_port;
    std::memcpy(query.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
    std::memcpy(query.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof query))
        return -1;
    // The kernel answers while it takes the request, so the answer is there
    // once sendto returns and reading it never waits; an answer left over
    // from an earlier lookup names another socket and is skipped.
    alignas(nlmsghdr) char answer[1024];
    for (;;) {
        const ssize_t length = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
        if (length <= 0)
            return -1;
        const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
        if (!NLMSG_OK(message, size_t(length)) || message->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (socketInfo->id.idiag_sport == peer.sin_port && socketInfo->id.idiag_dport == local.sin_port)
            return long(socketInfo->idiag_uid);
    }
}

} // namespace WebServer
