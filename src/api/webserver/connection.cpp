#include "server_p.h"

#include "peeruid.h"
#include "requesttarget.h"
#include "staticfiles.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/bufferevent_struct.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/http_struct.h>
#include <event2/keyvalq_struct.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

namespace WebServer {

namespace {

Connection* self(const mg_connection* conn)
{
    return static_cast<Connection*>(const_cast<mg_connection*>(conn));
}

void releaseConnection(void*, void* data, CRYPTO_EX_DATA*, int, long, void*)
{
    auto* conn = static_cast<Connection*>(data);
    if (!conn)
        return;
    // libevent has already freed any request of this connection.
    conn->req = nullptr;
    if (conn->tracked)
        untrack(conn);
    delete conn;
}

int connectionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, releaseConnection);
    return index;
}

void onClose(evhttp_connection*, void* arg)
{
    auto* conn = static_cast<Connection*>(arg);
    untrack(conn);
    // On a client close or a timeout evhttp detaches a pending request and
    // leaves it to its user.
    if (conn->req && !evhttp_request_get_connection(conn->req))
        evhttp_request_free(conn->req);
    conn->req = nullptr;
}

void track(Connection* conn, evhttp_connection* evcon)
{
    conn->evcon = evcon;
    conn->tracked = true;
    conn->server->connections.push_back(conn);
    evhttp_connection_set_closecb(evcon, onClose, conn);
    const int fd = bufferevent_getfd(conn->bev);
    // An answer leaves as several small TLS records; Nagle would hold the
    // later ones back until the client's delayed ACK, about 40 ms.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0
        && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && local.sin_family == AF_INET
        && peer.sin_family == AF_INET) {
        conn->local_port = ntohs(local.sin_port);
        conn->peer_uid = loopbackPeerUid(local, peer);
    }
    // Every client is on this machine, so an unknown user means the socket
    // table cannot be read (or no descriptor was left to read it).
    if (conn->peer_uid < 0)
        tellTrouble(conn->server, &conn->server->peerUidTrouble, "Cannot tell which user a client runs as");
}

void startRequest(Connection* conn, evhttp_request* req)
{
    conn->req = req;
    // evhttp frames the answer by the flag that told it the request body was
    // chunked: the answer has to be framed by its own rules.
    req->chunked = 0;
    conn->status = 0;
    conn->answerStarted = false;
    conn->chunked = false;
    conn->headSent = false;
    conn->headers.clear();
    conn->method = conn->head.method();
    // The request is whole in time; what is already buffered belongs to the next one.
    evtimer_del(conn->deadline);
    conn->head.reset();
    conn->chunks = ChunkedBody();
    followRequest(conn, 0);

    const char* target = evhttp_request_get_uri(req);
    const char* question = std::strchr(target, '?');
    conn->rawPath.assign(target, question ? size_t(question - target) : std::strlen(target));
    conn->path = normalisePath(conn->rawPath.data(), conn->rawPath.size());
    conn->query = question ? question + 1 : "";

    evbuffer* input = evhttp_request_get_input_buffer(req);
    conn->body.resize(evbuffer_get_length(input));
    evbuffer_copyout(input, &conn->body[0], conn->body.size());

    conn->request_method = conn->method.c_str();
    conn->uri = conn->path.c_str();
    conn->raw_path = conn->rawPath.c_str();
    conn->query_string = question ? conn->query.c_str() : nullptr;
    conn->content = conn->body.data();
    conn->content_len = conn->body.size();
}

// evhttp stops reading while the user holds a request, so a client's close
// or the idle timeout would go unnoticed. Reading resumes without evhttp's
// read callback, which would take further bytes for a new request and abort.
void park(Connection* conn)
{
    dropReadCallback(conn->bev);
    bufferevent_enable(conn->bev, EV_READ);
}

bool needsBody(evhttp_request* req, int status)
{
    return status != 204 && status != 304 && (status < 100 || status >= 200)
        && evhttp_request_get_command(req) != EVHTTP_REQ_HEAD;
}

constexpr size_t unknownLength = SIZE_MAX;

// The status line and headers evhttp itself would write, less its Date
// header, so that keep-alive and close behave as evhttp decides them.
// `length` is the body's size when no chunked framing is used; a body of
// unknown length sent without chunks (HTTP/1.0) ends with the connection.
void appendHead(Connection* conn, evhttp_request* req, int status, bool chunked, size_t length, std::string* out)
{
    char line[64];
    out->append(line, size_t(std::snprintf(line, sizeof line, "HTTP/%d.%d %d %s\r\n", req->major, req->minor, status,
                                           reasonPhrase(status))));
    out->append(conn->headers);
    if (chunked)
        out->append("Transfer-Encoding: chunked\r\n");
    const char* connection = evhttp_find_header(evhttp_request_get_input_headers(req), "Connection");
    const bool keepAlive = connection && strncasecmp(connection, "keep-alive", 10) == 0
        && (chunked || length != unknownLength);
    if (length == unknownLength && !chunked)
        evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
    if (req->major == 1) {
        if (req->minor == 0 && keepAlive)
            out->append("Connection: keep-alive\r\n");
        if ((req->minor >= 1 || keepAlive) && needsBody(req, status) && !chunked)
            out->append(line, size_t(std::snprintf(line, sizeof line, "Content-Length: %zu\r\n", length)));
    }
    // A request through a proxy closes unless asked to stay, and is not told so.
    if (!(req->flags & EVHTTP_PROXY_REQUEST) && connection && strcasecmp(connection, "close") == 0)
        out->append("Connection: close\r\n");
    out->append("\r\n");
}

// Appends the answer's last text and `body` to the output, and hands the end
// of the answer to evhttp, which keeps or closes the connection once written.
void endAnswer(Connection* conn, evhttp_request* req, const std::string& text, evbuffer* body)
{
    OwnWrites own(conn);
    bufferevent* bev = conn->bev;
    evbuffer* output = bufferevent_get_output(bev);
    evbuffer_add(output, text.data(), text.size());
    if (body)
        evbuffer_add_buffer(output, body);
    else
        evbuffer_pullup(output, -1); // one TLS record for the whole answer
    // Empty output ends the request at once and may free the connection.
    if (evbuffer_get_length(output) > 0)
        bufferevent_enable(bev, EV_WRITE);
    evhttp_send_reply_end(req);
}

} // namespace

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    default: return "Server Error";
    }
}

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
    server->open.erase(openEntry);
    if (deadline)
        event_free(deadline);
    if (refusalTask)
        event_free(refusalTask);
}

Connection* connectionOf(evhttp_connection* evcon)
{
    SSL* tls = bufferevent_openssl_get_ssl(evhttp_connection_get_bufferevent(evcon));
    return tls ? static_cast<Connection*>(SSL_get_ex_data(tls, connectionIndex())) : nullptr;
}

evhttp_connection* evconOf(Connection* conn)
{
    // evhttp hands its connection object to every bufferevent callback it sets.
    if (!conn->evcon) {
        bufferevent_data_cb readcb;
        bufferevent_data_cb writecb;
        bufferevent_event_cb eventcb;
        void* arg = nullptr;
        bufferevent_getcb(conn->bev, &readcb, &writecb, &eventcb, &arg);
        conn->evcon = static_cast<evhttp_connection*>(arg);
    }
    return conn->evcon;
}

void dropReadCallback(bufferevent* bev)
{
    bufferevent_data_cb readcb;
    bufferevent_data_cb writecb;
    bufferevent_event_cb eventcb;
    void* arg;
    bufferevent_getcb(bev, &readcb, &writecb, &eventcb, &arg);
    bufferevent_setcb(bev, nullptr, writecb, eventcb, arg);
}

bufferevent* newConnection(event_base* base, void* arg)
{
    auto* server = static_cast<mg_server*>(arg);
    SSL* tls = SSL_new(server->tls);
    bufferevent* bev = bufferevent_openssl_socket_new(base, -1, tls, BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
    if (!bev)
        return nullptr;
    auto* conn = new Connection(server, bev);
    SSL_set_ex_data(tls, connectionIndex(), conn);
    watchConnection(conn);
    return bev;
}

void onRequest(evhttp_request* req, void*)
{
    evhttp_connection* evcon = evhttp_request_get_connection(req);
    Connection* conn = connectionOf(evcon);
    // Left for the close that ends a refused connection (or, without a
    // connection of ours, for the idle timeout).
    if (!conn || conn->closed || conn->refusal > 0)
        return;
    if (!conn->tracked)
        track(conn, evcon);
    startRequest(conn, req);

    mg_server* server = conn->server;
    if (server->handler(conn, MG_AUTH) == MG_FALSE) {
        sendPlainAnswer(conn, 401);
        return;
    }
    switch (server->handler(conn, MG_REQUEST)) {
    case MG_FALSE:
        if (conn->method == "GET")
            serveFile(conn);
        else
            sendPlainAnswer(conn, 404);
        break;
    case MG_MORE:
        park(conn);
        break;
    default:
        finishAnswer(conn);
    }
}

evhttp_request* takeRequest(Connection* conn)
{
    // Never touch a request once its answer has ended: libevent frees it.
    evhttp_request* req = conn->req;
    conn->req = nullptr;
    // The TLS bufferevent writes only once the socket reports writable in a
    // later loop pass; activating its write event now sends the answer in
    // this pass and spares two epoll changes and a poll round per answer.
    // Freeing the connection meanwhile cancels the activation.
    event_active(&conn->bev->ev_write, EV_WRITE, 1);
    return req;
}

void finishAnswer(Connection* conn)
{
    const int status = conn->status ? conn->status : 200;
    const bool chunked = conn->chunked;
    const bool headSent = conn->headSent;
    evhttp_request* req = takeRequest(conn);
    std::string& text = conn->server->scratch;
    text.clear();
    if (!headSent)
        appendHead(conn, req, status, chunked, 0, &text);
    if (chunked)
        text.append("0\r\n\r\n");
    endAnswer(conn, req, text, nullptr);
}

void sendPlainAnswer(Connection* conn, int status)
{
    evbuffer* body = conn->server->chunk;
    evbuffer_add_printf(body, "%d %s", status, reasonPhrase(status));
    sendAnswer(conn, status, body);
}

void sendAnswer(Connection* conn, int status, evbuffer* body)
{
    evhttp_request* req = takeRequest(conn);
    std::string& text = conn->server->scratch;
    text.clear();
    appendHead(conn, req, status, false, body ? evbuffer_get_length(body) : 0, &text);
    endAnswer(conn, req, text, body);
}

void addHeader(Connection* conn, const char* name, const char* value)
{
    if (std::strpbrk(name, "\r\n") || std::strpbrk(value, "\r\n"))
        return;
    conn->headers.append(name).append(": ").append(value).append("\r\n");
}

void sendChunk(Connection* conn, const char* data, size_t length)
{
    evhttp_request* req = conn->req;
    if (!conn->answerStarted) {
        if (!conn->status)
            conn->status = 200;
        conn->answerStarted = true;
        conn->chunked = req->major == 1 && req->minor >= 1 && needsBody(req, conn->status);
    }
    // Without a body the head goes out when the answer ends.
    if (!needsBody(req, conn->status))
        return;
    std::string& text = conn->server->scratch;
    text.clear();
    if (!conn->headSent) {
        appendHead(conn, req, conn->status, conn->chunked, unknownLength, &text);
        conn->headSent = true;
    }
    char size[20];
    if (length > 0 && conn->chunked)
        text.append(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n", length)));
    // The data is copied once, straight into the output: it may be tens of MiB.
    evbuffer* piece = conn->server->chunk;
    evbuffer_add(piece, text.data(), text.size());
    evbuffer_add(piece, data, length);
    if (length > 0 && conn->chunked)
        evbuffer_add(piece, "\r\n", 2);
    OwnWrites own(conn);
    evhttp_send_reply_chunk(req, piece);
    evbuffer_drain(piece, evbuffer_get_length(piece));
}

void untrack(Connection* conn)
{
    conn->tracked = false;
    conn->server->connections.remove(conn);
    conn->server->handler(conn, MG_CLOSE);
}

void closeConnection(Connection* conn)
{
    if (conn->closed)
        return;
    conn->closed = true;
    evhttp_connection* evcon = evconOf(conn);
    evtimer_del(conn->deadline);
    event_del(conn->refusalTask);
    // The close event first; then libevent frees the connection, a request
    // still queued on it and unsent output.
    if (conn->tracked)
        untrack(conn);
    conn->req = nullptr;
    evhttp_connection_set_closecb(evcon, nullptr, nullptr);
    evhttp_connection_free(evcon);
}

} // namespace WebServer

using WebServer::self;

const char* mg_get_header(const mg_connection* conn, const char* name)
{
    evhttp_request* req = self(conn)->req;
    return req ? evhttp_find_header(evhttp_request_get_input_headers(req), name) : nullptr;
}

int mg_get_var(const mg_connection* conn, const char* name, char* buf, size_t buf_len)
{
    if (!buf || buf_len == 0)
        return -2;
    buf[0] = '\0';
    std::string value;
    if (!(conn->query_string && WebServer::findVariable(conn->query_string, std::strlen(conn->query_string), name, &value))
        && !WebServer::findVariable(conn->content, conn->content_len, name, &value))
        return -1;
    if (value.size() >= buf_len)
        return -2;
    std::memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
    return int(value.size());
}

int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded)
{
    const std::string decoded = WebServer::percentDecode(src, src_len, is_form_url_encoded != 0);
    if (decoded.size() >= dst_len)
        return -1;
    std::memcpy(dst, decoded.data(), decoded.size());
    dst[decoded.size()] = '\0';
    return int(decoded.size());
}

void mg_send_status(mg_connection* conn, int status_code)
{
    WebServer::Connection* c = self(conn);
    if (c->req && !c->answerStarted && !c->status)
        c->status = status_code;
}

void mg_send_header(mg_connection* conn, const char* name, const char* value)
{
    WebServer::Connection* c = self(conn);
    if (!c->req || c->answerStarted)
        return;
    if (!c->status)
        c->status = 200;
    WebServer::addHeader(c, name, value);
}

size_t mg_send_data(mg_connection* conn, const void* data, int data_len)
{
    WebServer::Connection* c = self(conn);
    if (!c->req || data_len < 0)
        return 0;
    WebServer::sendChunk(c, static_cast<const char*>(data), size_t(data_len));
    return size_t(data_len);
}

size_t mg_printf_data(mg_connection* conn, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0)
        return 0;
    if (size_t(length) < sizeof small)
        return mg_send_data(conn, small, length);
    std::string large(size_t(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&large[0], large.size(), format, args);
    va_end(args);
    return mg_send_data(conn, large.data(), length);
}
