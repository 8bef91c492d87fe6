// A connection's life: its TLS handshake, its requests read as they arrive
// and handed to the handler one at a time, the deadlines its client has to
// keep, and its close.
#include "server_p.h"

#include "requesttarget.h"
#include "staticfiles.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace WebServer {

namespace {

// A body goes to its request as it arrives, so the input holds at most the
// requests that wait behind an answer; reading pauses at this mark until
// they are taken. While it holds less, reading goes on, so that a client
// that goes while its request waits is seen.
constexpr size_t maxBufferedBytes = maxBodyBytes + RequestHead::maxBytes;
// How long a connection that ends after its answer still takes (and drops)
// what its client sends, so that the answer is not lost to a reset.
constexpr timeval lingerTime{2, 0};

void setDeadline(Connection* conn, const timeval& after)
{
    evtimer_add(conn->deadline, &after);
}

void untrack(Connection* conn)
{
    conn->tracked = false;
    conn->server->connections.remove(conn);
    conn->server->handler(conn, MG_CLOSE);
}

void track(Connection* conn)
{
    conn->tracked = true;
    conn->server->connections.push_back(conn);
}

// The request is whole: the handler has it until its answer ends, however
// long that takes; the client may still go, which ends it.
void dispatch(Connection* conn)
{
    conn->phase = Connection::Answer;
    conn->answering = true;
    conn->status = 0;
    conn->answerStarted = false;
    conn->chunked = false;
    conn->headSent = false;
    conn->headers.clear();
    conn->closeAfterAnswer = false;
    evtimer_del(conn->deadline);
    if (!conn->tracked)
        track(conn);

    const std::string target = originForm(conn->head.target());
    const size_t question = target.find('?');
    conn->rawPath = target.substr(0, question);
    conn->path = normalisePath(conn->rawPath.data(), conn->rawPath.size());
    conn->query = question == std::string::npos ? std::string() : target.substr(question + 1);
    conn->method = conn->head.method();
    conn->request_method = conn->method.c_str();
    conn->uri = conn->path.c_str();
    conn->raw_path = conn->rawPath.c_str();
    conn->query_string = question == std::string::npos ? nullptr : conn->query.c_str();
    conn->content = conn->body.data();
    conn->content_len = conn->body.size();

    mg_server* server = conn->server;
    if (server->handler(conn, MG_AUTH) == MG_FALSE) {
        sendPlainAnswer(conn, 401);
        return;
    }
    switch (server->handler(conn, MG_REQUEST)) {
    case MG_FALSE:
        if (conn->head.isMethod("GET"))
            serveFile(conn);
        else
            sendPlainAnswer(conn, 404);
        break;
    case MG_MORE:
        break;
    default:
        finishAnswer(conn);
    }
}

// Refused before any handler sees the request; the connection ends with the refusal.
void refuse(Connection* conn, int status)
{
    conn->phase = Connection::Answer;
    conn->closeAfterAnswer = true;
    evtimer_del(conn->deadline);
    sendRefusal(conn, status);
}

void headRead(Connection* conn)
{
    const RequestHead& head = conn->head;
    conn->body.clear();
    conn->chunks = ChunkedBody();
    if (head.expectsContinue())
        evbuffer_add_printf(bufferevent_get_output(conn->bev), "HTTP/1.1 100 Continue\r\n\r\n");
    if (head.body() == RequestHead::NoBody)
        dispatch(conn);
    else
        conn->phase = Connection::Body;
}

// Takes what `data` holds of the body; dispatches the request once it is whole.
size_t takeBody(Connection* conn, const char* data, size_t length)
{
    if (conn->head.body() == RequestHead::Chunked) {
        const size_t taken = conn->chunks.feed(data, length, &conn->body);
        if (conn->chunks.state() == ChunkedBody::Refused)
            refuse(conn, conn->chunks.refusal());
        else if (conn->chunks.state() == ChunkedBody::Done)
            dispatch(conn);
        return taken;
    }
    const size_t taken = std::min<size_t>(length, conn->head.contentLength() - conn->body.size());
    conn->body.append(data, taken);
    if (conn->body.size() == conn->head.contentLength())
        dispatch(conn);
    return taken;
}

// Reads requests from the input while no answer is pending: each byte is
// looked at once and taken out of the input, so the cost stays linear
// however the bytes arrive.
void readRequests(Connection* conn)
{
    evbuffer* input = bufferevent_get_input(conn->bev);
    if (conn->phase == Connection::Lingering)
        evbuffer_drain(input, evbuffer_get_length(input));
    while (!conn->closed && (conn->phase == Connection::Head || conn->phase == Connection::Body)
           && evbuffer_get_length(input) > 0) {
        // A request has the idle time-out to arrive whole from its first byte.
        if (conn->phase == Connection::Head && conn->head.state() == RequestHead::Empty)
            setDeadline(conn, conn->server->idleTimeout);
        evbuffer_iovec piece;
        if (evbuffer_peek(input, -1, nullptr, &piece, 1) < 1)
            break;
        const char* data = static_cast<const char*>(piece.iov_base);
        size_t taken = 0;
        if (conn->phase == Connection::Body) {
            taken = takeBody(conn, data, piece.iov_len);
        } else {
            taken = conn->head.feed(data, piece.iov_len);
            if (conn->head.state() == RequestHead::Refused)
                refuse(conn, conn->head.refusal());
            else if (conn->head.state() == RequestHead::Complete)
                headRead(conn);
        }
        evbuffer_drain(input, taken);
    }
    if (conn->closed)
        return;
    const bool reading = bufferevent_get_enabled(conn->bev) & EV_READ;
    const bool full = conn->phase == Connection::Answer && evbuffer_get_length(input) >= maxBufferedBytes;
    if (full && reading) {
        bufferevent_disable(conn->bev, EV_READ);
    } else if (!full && !reading) {
        bufferevent_enable(conn->bev, EV_READ);
        // The rest of a TLS record may wait in OpenSSL's buffer, where no
        // readable socket will call for it.
        if (SSL_pending(bufferevent_openssl_get_ssl(conn->bev)) > 0)
            event_active(&conn->bev->ev_read, EV_READ, 1);
    }
}

// After an answer that ends the connection: the client learns of the end at
// once, and may still send for a while without getting a reset for it.
void linger(Connection* conn)
{
    conn->phase = Connection::Lingering;
    SSL_shutdown(bufferevent_openssl_get_ssl(conn->bev));
    shutdown(bufferevent_getfd(conn->bev), SHUT_WR);
    setDeadline(conn, timercmp(&lingerTime, &conn->server->idleTimeout, <) ? lingerTime : conn->server->idleTimeout);
    readRequests(conn);
}

// The answer has left: the next request, or the end.
void answerWritten(Connection* conn)
{
    if (conn->closeAfterAnswer) {
        linger(conn);
        return;
    }
    conn->phase = Connection::Head;
    conn->head.reset();
    setDeadline(conn, conn->server->idleTimeout);
    readRequests(conn);
}

void onRead(bufferevent*, void* arg)
{
    readRequests(static_cast<Connection*>(arg));
}

// The output is empty: an answer whose end has been written is out.
void onWrite(bufferevent*, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    if (conn->phase == Connection::Answer && !conn->answering)
        answerWritten(conn);
}

void onEvent(bufferevent*, short events, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    if (!(events & BEV_EVENT_CONNECTED)) {
        // The client has gone, the connection failed, or an answer stalled.
        closeConnection(conn);
        return;
    }
    // A browser may hold a page's first request while it asks the user.
    conn->phase = Connection::Head;
    setDeadline(conn, conn->server->firstRequestTimeout);
    readRequests(conn);
}

void onDeadline(evutil_socket_t, short, void* arg)
{
    closeConnection(static_cast<Connection*>(arg));
}

} // namespace

Connection::Connection(mg_server* server, bufferevent* bev)
    : mg_connection{}
    , server(server)
    , bev(bev)
    , openEntry(server->open.insert(server->open.end(), this))
{
    server_param = server->param;
    peer_uid = -1;
}

Connection::~Connection()
{
    event_free(deadline);
}

void openConnection(mg_server* server, int fd, int localPort, long peerUid)
{
    SSL* tls = SSL_new(server->tls);
    bufferevent* bev =
        tls ? bufferevent_openssl_socket_new(server->base, fd, tls, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE)
            : nullptr;
    if (!bev) {
        close(fd);
        return;
    }
    // An answer leaves as several small TLS records; Nagle would hold the
    // later ones back until the client's delayed ACK, about 40 ms.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto* conn = new Connection(server, bev);
    conn->local_port = localPort;
    conn->peer_uid = peerUid;
    conn->deadline = evtimer_new(server->base, onDeadline, conn);
    // The TLS handshake has the idle time-out.
    setDeadline(conn, server->idleTimeout);
    bufferevent_setcb(bev, onRead, onWrite, onEvent, conn);
    // A client that stops reading its answer does not hold the connection.
    bufferevent_set_timeouts(bev, nullptr, &server->idleTimeout);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void answerEnded(Connection* conn)
{
    conn->answering = false;
    // The TLS bufferevent writes only once the socket reports writable in a
    // later loop pass; activating its write event now sends the answer in
    // this pass and spares two epoll changes and a poll round per answer.
    event_active(&conn->bev->ev_write, EV_WRITE, 1);
}

void closeConnection(Connection* conn)
{
    if (conn->closed)
        return;
    conn->closed = true;
    conn->answering = false;
    if (conn->tracked)
        untrack(conn);
    evtimer_del(conn->deadline);
    // Closes the socket now; callbacks of this connection that are still on
    // the stack find it closed.
    bufferevent_free(conn->bev);
    mg_server* server = conn->server;
    server->open.erase(conn->openEntry);
    server->closed.push_back(conn);
}

void freeClosedConnections(mg_server* server)
{
    for (Connection* conn : server->closed)
        delete conn;
    server->closed.clear();
}

} // namespace WebServer
