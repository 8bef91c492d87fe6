// What a client can make the server hold or wait for: the request head as it
// arrives, the input a connection may buffer and the time a request may take
// to arrive, with the refusals and closes that keep them.
#include "server_p.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>

#include <cctype>
#include <cstdio>

namespace WebServer {

namespace {

// A whole body waits in the input until evhttp takes it, behind it at most
// the head of the next request.
constexpr size_t maxBufferedBytes = maxBodyBytes + RequestHead::maxBytes;

void armDeadline(Connection* conn)
{
    if (!evtimer_pending(conn->deadline, nullptr))
        evtimer_add(conn->deadline, &conn->server->requestTimeout);
}

void onDeadline(evutil_socket_t, short, void* arg)
{
    closeConnection(static_cast<Connection*>(arg));
}

void onRefusalSent(bufferevent* bev, void* arg)
{
    if (evbuffer_get_length(bufferevent_get_output(bev)) == 0)
        closeConnection(static_cast<Connection*>(arg));
}

void onRefusalTrouble(bufferevent*, short, void* arg)
{
    closeConnection(static_cast<Connection*>(arg));
}

// The status of the answer at the start of `output` ("HTTP/1.1 413 ..."), or 0.
int answerStatus(evbuffer* output)
{
    char line[12];
    if (evbuffer_copyout(output, line, sizeof line) != ev_ssize_t(sizeof line) || line[8] != ' ')
        return 0;
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

void writeRefusal(Connection* conn, int status)
{
    char body[64];
    const int bodyLength = std::snprintf(body, sizeof body, "%d %s", status, reasonPhrase(status));
    OwnWrites own(conn);
    evbuffer_add_printf(bufferevent_get_output(conn->bev),
                        "HTTP/1.1 %d %s\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: %d\r\n"
                        "Connection: close\r\n\r\n%s",
                        status, reasonPhrase(status), bodyLength, body);
}

// Runs after the event that asked for the refusal, so that evhttp is out of
// its parser and an answer the handler gave meanwhile is already in the output.
void runRefusal(evutil_socket_t, short, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    if (conn->closed)
        return;
    evbuffer* output = bufferevent_get_output(conn->bev);
    int status = conn->refusal;
    if (status == 0) {
        // What evhttp wrote itself: its HTML refusal, or a "100 Continue".
        status = answerStatus(output);
        if (status < 400) {
            conn->refusal = -1;
            return;
        }
        evbuffer_drain(output, evbuffer_get_length(output));
    }
    // A parked request would be answered after the refusal: close instead.
    if (conn->req) {
        closeConnection(conn);
        return;
    }
    evconOf(conn); // while evhttp's callbacks still tell it
    bufferevent_disable(conn->bev, EV_READ);
    evbuffer* input = bufferevent_get_input(conn->bev);
    evbuffer_drain(input, evbuffer_get_length(input));
    writeRefusal(conn, status);
    // evhttp is done with this connection: the refusal ends it.
    bufferevent_setcb(conn->bev, nullptr, onRefusalSent, onRefusalTrouble, conn);
    bufferevent_enable(conn->bev, EV_WRITE);
    // A client that does not read its refusal does not keep the connection.
    evtimer_add(conn->deadline, &conn->server->requestTimeout);
}

// Stops evhttp from reading further and has the refusal written once the
// current event is over.
void refuse(Connection* conn, int status)
{
    if (conn->refusal >= 0)
        return;
    conn->refusal = status;
    evconOf(conn);
    dropReadCallback(conn->bev);
    bufferevent_disable(conn->bev, EV_READ);
    event_active(conn->refusalTask, EV_TIMEOUT, 1);
}

void upperCaseMethod(evbuffer* input, size_t length)
{
    // evhttp matches methods in upper case only, and reads no body for a
    // method it does not know: "post" would leave its body behind as the
    // start of the next request.
    unsigned char* method = evbuffer_pullup(input, ev_ssize_t(length));
    for (size_t i = 0; method && i < length; ++i)
        method[i] = static_cast<unsigned char>(std::toupper(method[i]));
}

// Whether the request still has parts to follow: its head, or a chunked body.
bool takes(const Connection* conn)
{
    switch (conn->head.state()) {
    case RequestHead::Empty:
    case RequestHead::Reading:
        return true;
    case RequestHead::Complete:
        return conn->head.chunkedBody()
            && (conn->chunks.state() == ChunkedBody::SizeLine || conn->chunks.state() == ChunkedBody::Data);
    case RequestHead::Refused:
        break;
    }
    return false;
}

void onInput(evbuffer* input, const evbuffer_cb_info* info, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    if (!info->n_added || conn->closed || conn->refusal >= 0)
        return;
    // A parked connection stays readable so that a hang-up is seen, and a
    // body is buffered whole: neither may grow without bound.
    const size_t length = evbuffer_get_length(input);
    if (length > maxBufferedBytes) {
        refuse(conn, 413);
        return;
    }
    followRequest(conn, length - info->n_added);
}

// Anything added to the output outside the server's own writes is evhttp's
// doing: a refusal of its own, to be replaced by one a web page can read.
void onOutput(evbuffer*, const evbuffer_cb_info* info, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    if (!info->n_added || conn->ownWrites || conn->closed || conn->refusal >= 0)
        return;
    conn->refusal = 0;
    event_active(conn->refusalTask, EV_TIMEOUT, 1);
}

} // namespace

void watchConnection(Connection* conn)
{
    event_base* base = conn->server->base;
    conn->deadline = evtimer_new(base, onDeadline, conn);
    conn->refusalTask = event_new(base, -1, 0, runRefusal, conn);
    evbuffer_add_cb(bufferevent_get_input(conn->bev), onInput, conn);
    evbuffer_add_cb(bufferevent_get_output(conn->bev), onOutput, conn);
    // The TLS handshake counts as part of the first request.
    if (conn->server->open.size() <= conn->server->maxConnections) {
        armDeadline(conn);
        return;
    }
    // The newest goes at once. libevent accepts all it can in one go, which
    // would use up the descriptors before any of these are closed: one at a
    // time, then.
    event_active(conn->deadline, EV_TIMEOUT, 1);
    pauseAccepting(conn->server, timeval{0, 0});
}

void followRequest(Connection* conn, size_t offset)
{
    RequestHead& head = conn->head;
    evbuffer* input = bufferevent_get_input(conn->bev);
    if (head.state() == RequestHead::Empty && evbuffer_get_length(input) > offset)
        armDeadline(conn);
    const bool methodKnown = head.methodKnown();
    evbuffer_ptr at;
    if (evbuffer_ptr_set(input, &at, offset, EVBUFFER_PTR_SET) != 0)
        return;
    evbuffer_iovec pieces[8];
    bool following = true;
    while (following) {
        const int count = evbuffer_peek(input, -1, &at, pieces, 8);
        size_t taken = 0;
        for (int i = 0; i < count && i < 8 && following; ++i) {
            const char* data = static_cast<const char*>(pieces[i].iov_base);
            size_t left = pieces[i].iov_len;
            while (left > 0 && (following = takes(conn))) {
                const size_t piece = head.state() == RequestHead::Complete ? conn->chunks.feed(data, left)
                                                                           : head.feed(data, left);
                data += piece;
                left -= piece;
                taken += piece;
            }
        }
        if (count <= 8 || !following || evbuffer_ptr_set(input, &at, taken, EVBUFFER_PTR_ADD) != 0)
            break;
    }
    // Until its first blank the request line is all there is in the input.
    if (!methodKnown && head.methodKnown() && !head.method().empty())
        upperCaseMethod(input, head.method().size());
    if (head.state() == RequestHead::Refused)
        refuse(conn, head.refusal());
    else if (conn->chunks.state() == ChunkedBody::Refused)
        refuse(conn, conn->chunks.refusal());
}

} // namespace WebServer
