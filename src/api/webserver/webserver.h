#pragma once

// A small embedded HTTPS server in the style of Mongoose 5, built on libevent's
// TLS buffer events. Single-threaded: after set-up, every call (except mg_wakeup_server)
// and every handler event happens on the thread that polls the server.

#include <cstddef>

struct mg_server;

struct mg_connection
{
    const char* request_method; // as the client sent it, letter case kept
    const char* uri;            // percent-decoded, without query, dot segments and duplicate slashes removed
    const char* raw_path;       // the path as the client sent it: not decoded, without query
    const char* query_string;   // raw text after '?', or null
    const char* content;        // request body (not NUL-terminated)
    size_t content_len;
    void* server_param;         // given to mg_create_server
    void* connection_param;     // the handler's own; the server never touches it
    int local_port;             // the port the client connected to
    long peer_uid;              // owner of the client's socket on this machine, -1 when unknown
};

enum mg_event {
    MG_POLL = 100,    // every connection, at the start of every poll round
    MG_AUTH = 102,    // before MG_REQUEST; 0 refuses the request with 401
    MG_REQUEST = 103, // a whole request has arrived
    MG_CLOSE = 105,   // the connection is gone
};

// Handler results: 0 declined (the server serves a file or answers 404),
// 1 (or more) answer complete, 2 answer later (the connection waits).
enum mg_result { MG_FALSE = 0, MG_TRUE = 1, MG_MORE = 2 };

using mg_handler_t = int (*)(mg_connection*, mg_event);
// Trouble the server handles by itself, told once per episode: out of
// descriptors, or a socket table that does not tell who a client is.
using mg_log_t = void (*)(void* server_param, const char* text);

// Requests the server refuses itself, before any handler event, each with
// "Access-Control-Allow-Origin: *" so that a web page can read the status, and
// then closing the connection: a request line and headers over 16 KiB
// together (414 while still in the request line, else 431), a body over
// 64 KiB (413), an Expect field other than 100-continue (417), a transfer
// coding before chunked (501), and with 400 any request that cannot be
// framed unambiguously by RFC 9112 (a version other than HTTP/1.0 or HTTP/1.1,
// a field line with a blank before its colon or a NUL in its value, two
// different Content-Length values, a Transfer-Encoding beside a
// Content-Length, in HTTP/1.0, with a last coding other than chunked or with
// chunked twice, a chunk size that is not plain hex digits, HTTP/1.1 without
// a Host field or any request with two) or whose target a handler could
// misread (a %00 in its path, the authority form "host:port" other than with
// CONNECT or OPTIONS, the asterisk form other than with OPTIONS). The refusal
// of a HEAD request has no body. A body is read for every method
// before the next request; pipelined requests wait, unread, while an answer
// is pending.
mg_server* mg_create_server(void* server_param, mg_handler_t handler);
// Runs one last poll round without waiting, closes the listener and every
// connection (each delivers MG_CLOSE) and frees the server; *server becomes null.
void mg_destroy_server(mg_server** server);

void mg_set_log_handler(mg_server* server, mg_log_t log);

// Options: "document_root", "hide_files_patterns" ('|'-separated globs, '*'
// within a path segment, '**' across segments, '?' one character),
// "ssl_certificate" (one PEM file holding key and chain, read at once),
// "ssl_certificate_pem" (the same PEM as text),
// "listening_port" ("host:port"; needs a certificate, replaces an earlier
// listener), "client_uid" (only clients running as this user are taken; any
// other is closed as it is accepted, before TLS), "idle_timeout_ms" (default
// 30000: how long a TLS handshake may take, how long a request may take to
// arrive from its first byte, how long a connection may stay silent between
// requests, and how long an answer may stall), "first_request_timeout_ms"
// (default 300000: how long a connection may wait for its first request
// after its handshake), "max_connections" (default 128; beyond it a new one
// is closed at once). A request with the handler (MG_MORE) waits as long as
// the handler takes, or until the client goes.
const char* mg_set_option(mg_server* server, const char* name, const char* value);

int mg_get_listening_socket(mg_server* server);
// Closes the current listener and adopts sock, or leaves none for -1.
void mg_set_listening_socket(mg_server* server, int sock);

// One round: MG_POLL for every connection, then up to `milliseconds` waiting
// for socket activity, which is handled before the call returns.
void mg_poll_server(mg_server* server, int milliseconds);
// Ends the current or next wait of mg_poll_server at once; any thread.
void mg_wakeup_server(mg_server* server);
// True while the server has no connection and nothing pending of its own: a
// poll round then has work only once the listening socket is readable.
bool mg_is_idle(const mg_server* server);

// Closes every open connection at once, dropping unsent data; each that has
// had a request delivers MG_CLOSE.
void mg_close_connections(mg_server* server);

const char* mg_get_header(const mg_connection* conn, const char* name);
// Looks the variable up in the query string, then in the body; names match
// in any letter case; %XX and '+' are decoded. Returns the value's length,
// -1 when absent, -2 when it does not fit in buf_len - 1 bytes (buf is then empty).
int mg_get_var(const mg_connection* conn, const char* name, char* buf, size_t buf_len);

// Decodes %XX escapes (a malformed one stays as it is) and, for a form value,
// '+' into a blank, into dst with a NUL after. Returns the decoded length, or
// -1 when dst cannot hold it; src_len + 1 bytes always do.
int mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded);

// The first status wins. Headers and status go out with the first data or when the answer ends.
// An answer to HEAD, or with status 1xx, 204 or 304, ends at its head: what is
// written for its body is dropped, as is the body of the server's own answers.
// The server adds Transfer-Encoding, Content-Length and Connection itself; a
// header whose name or value holds a line break is dropped.
void mg_send_status(mg_connection* conn, int status_code);
void mg_send_header(mg_connection* conn, const char* name, const char* value);
// Each call sends one chunk of a chunked body.
size_t mg_send_data(mg_connection* conn, const void* data, int data_len);
size_t mg_printf_data(mg_connection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
