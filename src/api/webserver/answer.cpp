// Answers: the head the server writes itself, framing and keep-alive by the
// request's version and Connection field, and the handler's side of them.
#include "server_p.h"

#include "requesttarget.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace WebServer {

namespace {

// Connection derives from mg_connection, so the cast gets the server's own state back; const_cast
// lets the const API functions reach it.
Connection* self(const mg_connection* conn)
{
    return static_cast<Connection*>(const_cast<mg_connection*>(conn));
}

// Answers with a 1xx status, 204, 304, or any answer to HEAD carry no body: a 404 to GET needs
// one, a 200 to HEAD does not.
bool needsBody(const Connection* conn, int status)
{
    return status != 204 && status != 304 && (status < 100 || status >= 200) && !conn->head.isMethod("HEAD");
}

constexpr size_t unknownLength = SIZE_MAX;

// The status line and headers. `length` is the body's size when no chunked
// framing is used; a body of unknown length sent without chunks (HTTP/1.0)
// ends with the connection. Decides whether the connection stays after this
// answer: HTTP/1.1 unless asked to close, HTTP/1.0 only when asked to stay.
void appendHead(Connection* conn, int status, bool chunked, size_t length, std::string* out)
{
    const RequestHead& head = conn->head;
    const int minor = head.minorVersion();
    char line[64];
    out->append(line, size_t(std::snprintf(line, sizeof line, "HTTP/1.%d %d %s\r\n", minor, status,
                                           reasonPhrase(status))));
    out->append(conn->headers);
    if (chunked)
        out->append("Transfer-Encoding: chunked\r\n");
    const bool closeAsked = head.connectionOption("close");
    // An HTTP/1.0 request asking for keep-alive with a 12-byte body stays open and gets
    // "Content-Length: 12"; with unknown length and no chunks it closes, since only the close
    // marks the body's end.
    const bool keepAlive = !closeAsked && (chunked || length != unknownLength)
        && (minor >= 1 || head.connectionOption("keep-alive"));
    if (minor == 0 && keepAlive)
        out->append("Connection: keep-alive\r\n");
    if ((minor >= 1 || keepAlive) && needsBody(conn, status) && !chunked)
        out->append(line, size_t(std::snprintf(line, sizeof line, "Content-Length: %zu\r\n", length)));
    if (closeAsked)
        out->append("Connection: close\r\n");
    out->append("\r\n");
    // Read when the answer has been written, to linger and close or to wait for the next request.
    conn->closeAfterAnswer = !keepAlive;
}

// Appends the answer's last text and `body` to the output and ends the answer.
void endAnswer(Connection* conn, const std::string& text, evbuffer* body)
{
    evbuffer* output = bufferevent_get_output(conn->bev);
    evbuffer_add(output, text.data(), text.size());
    if (body)
        evbuffer_add_buffer(output, body);
    else
        evbuffer_pullup(output, -1); // one TLS record for the whole answer
    answerEnded(conn);
}

} // namespace

// Any status not listed, such as 429, 500 or 503, gets "Server Error".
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
    case 501: return "Not Implemented";
    default: return "Server Error";
    }
}

// Ends an answer the handler finished: a head not sent yet goes out with its status, or 200, and
// length 0; chunked framing gets its closing zero-size chunk.
void finishAnswer(Connection* conn)
{
    // One buffer is shared across the server and cleared before each use.
    std::string& text = conn->server->scratch;
    text.clear();
    if (!conn->headSent)
        appendHead(conn, conn->status ? conn->status : 200, conn->chunked, 0, &text);
    if (conn->chunked)
        text.append("0\r\n\r\n");
    endAnswer(conn, text, nullptr);
}

void sendPlainAnswer(Connection* conn, int status)
{
    evbuffer* body = conn->server->chunk;
    // Gives a body such as "404 Not Found"; adding it to the output moves its bytes, which leaves
    // the server's buffer empty again.
    evbuffer_add_printf(body, "%d %s", status, reasonPhrase(status));
    sendAnswer(conn, status, body);
}

void sendAnswer(Connection* conn, int status, evbuffer* body)
{
    // A body made for an answer that may carry none would be read as the
    // start of the next answer.
    if (body && !needsBody(conn, status)) {
        evbuffer_drain(body, evbuffer_get_length(body));
        body = nullptr;
    }
    std::string& text = conn->server->scratch;
    text.clear();
    appendHead(conn, status, false, body ? evbuffer_get_length(body) : 0, &text);
    endAnswer(conn, text, body);
}

// Writes straight to the output, ignoring any headers the handler set, and always asks to close.
// For example, 413 gets a 21-byte body, "413 Payload Too Large".
void sendRefusal(Connection* conn, int status)
{
    evbuffer* output = bufferevent_get_output(conn->bev);
    evbuffer_add_printf(output, "HTTP/1.1 %d %s\r\nAccess-Control-Allow-Origin: *\r\n", status, reasonPhrase(status));
    if (!needsBody(conn, status)) {
        evbuffer_add_printf(output, "Connection: close\r\n\r\n");
    } else {
        char body[64];
        const int bodyLength = std::snprintf(body, sizeof body, "%d %s", status, reasonPhrase(status));
        evbuffer_add_printf(output, "Content-Length: %d\r\nConnection: close\r\n\r\n%s", bodyLength, body);
    }
    answerEnded(conn);
}

void addHeader(Connection* conn, const char* name, const char* value)
{
    // A header whose name or value holds CR or LF is dropped, so it cannot add lines to the head.
    if (std::strpbrk(name, "\r\n") || std::strpbrk(value, "\r\n"))
        return;
    conn->headers.append(name).append(": ").append(value).append("\r\n");
}

void sendChunk(Connection* conn, const char* data, size_t length)
{
    // The first piece of data fixes the status and the framing: chunked only for HTTP/1.1 with a
    // body, otherwise unknown length, which ends the connection.
    if (!conn->answerStarted) {
        if (!conn->status)
            conn->status = 200;
        conn->answerStarted = true;
        conn->chunked = conn->head.minorVersion() >= 1 && needsBody(conn, conn->status);
    }
    // Without a body the head goes out when the answer ends.
    if (!needsBody(conn, conn->status))
        return;
    std::string& text = conn->server->scratch;
    text.clear();
    if (!conn->headSent) {
        appendHead(conn, conn->status, conn->chunked, unknownLength, &text);
        conn->headSent = true;
    }
    char size[20];
    // An empty piece is not framed, since "0\r\n" would end the chunked body early.
    if (length > 0 && conn->chunked)
        text.append(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n", length)));
    // The data is copied once, straight into the output: it may be tens of MiB.
    evbuffer* output = bufferevent_get_output(conn->bev);
    evbuffer_add(output, text.data(), text.size());
    evbuffer_add(output, data, length);
    if (length > 0 && conn->chunked)
        evbuffer_add(output, "\r\n", 2);
}

} // namespace WebServer

using WebServer::self;

const char* mg_get_header(const mg_connection* conn, const char* name)
{
    const WebServer::Connection* c = self(conn);
    // Headers are readable only while a request is being answered; otherwise the result is null.
    return c->answering ? c->head.field(name) : nullptr;
}

// Looks in the query string first, then the body. Returns -1 when the variable is absent, and -2
// for a missing or short buffer: "abc" needs buf_len 4.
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
    // Fails unless the decoded text and its terminator fit: 3 decoded bytes need dst_len 4.
    if (decoded.size() >= dst_len)
        return -1;
    std::memcpy(dst, decoded.data(), decoded.size());
    dst[decoded.size()] = '\0';
    return int(decoded.size());
}

void mg_send_status(mg_connection* conn, int status_code)
{
    WebServer::Connection* c = self(conn);
    // The first status set wins; after data has gone out it is ignored.
    if (c->answering && !c->answerStarted && !c->status)
        c->status = status_code;
}

void mg_send_header(mg_connection* conn, const char* name, const char* value)
{
    WebServer::Connection* c = self(conn);
    // Headers are taken only before the first data, since the head is written with it.
    if (!c->answering || c->answerStarted)
        return;
    if (!c->status)
        c->status = 200;
    WebServer::addHeader(c, name, value);
}

size_t mg_send_data(mg_connection* conn, const void* data, int data_len)
{
    WebServer::Connection* c = self(conn);
    if (!c->answering || data_len < 0)
        return 0;
    WebServer::sendChunk(c, static_cast<const char*>(data), size_t(data_len));
    return size_t(data_len);
}

size_t mg_printf_data(mg_connection* conn, const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    // Formats into a 512-byte stack buffer; a longer result, say 600 characters, is formatted
    // again into a 601-byte string, with va_start called again because the first pass used up the
    // list.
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
