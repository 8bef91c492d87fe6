#pragma once

// Internals shared by the server's source files; not for users of the server.

#include "requesthead.h"
#include "webserver.h"

#include <chrono>
#include <list>
#include <string>
#include <sys/time.h>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_bound_socket;
struct evhttp_connection;
struct evhttp_request;
struct ssl_ctx_st;

namespace WebServer {

// One kind of trouble the server meets again and again, such as running out
// of descriptors: told once per episode.
struct Trouble
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point last; // when it last happened
};

struct Connection : mg_connection
{
    explicit Connection(mg_server* server, bufferevent* bev);
    ~Connection();

    mg_server* const server;
    bufferevent* const bev;
    std::list<Connection*>::iterator openEntry; // in mg_server::open
    // evhttp's object for the connection, known once evhttp has taken it over.
    evhttp_connection* evcon = nullptr;
    // Set at the first whole request: from then on the connection is polled and gets MG_CLOSE.
    bool tracked = false;
    // Closed by the server itself; what is left goes when libevent finalizes it.
    bool closed = false;
    // The request whose answer has not ended yet; libevent owns it.
    evhttp_request* req = nullptr;
    int status = 0;
    bool answerStarted = false;
    bool chunked = false;
    bool headSent = false;
    std::string headers; // "Name: value\r\n" lines in the order given

    // The next request's head and chunked body as they arrive, ahead of
    // evhttp, which forgets the method's text once parsed and sets no
    // useful limits of its own.
    RequestHead head;
    ChunkedBody chunks;
    std::string method;
    std::string path;
    std::string rawPath;
    std::string query;
    std::string body;

    // Set while the server itself writes output; anything else evhttp wrote
    // is one of its own refusals.
    int ownWrites = 0;
    // A refusal waiting to replace whatever the connection was doing: its
    // status, or 0 for one evhttp already wrote.
    int refusal = -1;
    event* refusalTask = nullptr;
    // Closes a connection whose request is not whole in time, or at once when activated.
    event* deadline = nullptr;
};

// Counts the server's own writes to a connection's output while it lives.
struct OwnWrites
{
    explicit OwnWrites(Connection* conn) : conn(conn) { ++conn->ownWrites; }
    ~OwnWrites() { --conn->ownWrites; }
    OwnWrites(const OwnWrites&) = delete;
    OwnWrites& operator=(const OwnWrites&) = delete;
    Connection* const conn;
};

const char* reasonPhrase(int status);

// Connections are created with their TLS session and freed with it.
Connection* connectionOf(evhttp_connection* evcon);
// evhttp's object for the connection; valid once evhttp has set up the connection.
evhttp_connection* evconOf(Connection* conn);
// Keeps evhttp's parser off the connection's input; the other callbacks stay.
void dropReadCallback(bufferevent* bev);
// Starts the limits on what the client may send: watches its input and
// output and gives its first request the time it may take.
void watchConnection(Connection* conn);
// Follows the next request in the input from `offset` on.
void followRequest(Connection* conn, size_t offset);
bufferevent* newConnection(event_base* base, void* server);
void onRequest(evhttp_request* req, void* server);
// Hands the pending request over for its answer to end, and has the answer
// written in the current loop pass.
evhttp_request* takeRequest(Connection* conn);
// Ends the pending answer; `conn` may be gone afterwards.
void finishAnswer(Connection* conn);
// Ends the pending request with a short plain-text answer such as "404 Not Found".
void sendPlainAnswer(Connection* conn, int status);
// Ends the pending request with a whole answer whose body (may be null) is sized by Content-Length.
void sendAnswer(Connection* conn, int status, evbuffer* body);
// Adds a header line to the pending answer; names or values holding a line break are dropped.
void addHeader(Connection* conn, const char* name, const char* value);
// One piece of a chunked body; the head goes out with the first.
void sendChunk(Connection* conn, const char* data, size_t length);
// Delivers MG_CLOSE and stops polling the connection.
void untrack(Connection* conn);
// Closes the connection at once, dropping unsent output; MG_CLOSE first when tracked.
void closeConnection(Connection* conn);
// Gives `text` to the server's log handler unless the trouble is still the
// same episode, that is, it happened within the last minute.
void tellTrouble(mg_server* server, Trouble* trouble, const char* text);
// Stops accepting for `pause`; with a zero pause, until the next loop pass.
void pauseAccepting(mg_server* server, const timeval& pause);

} // namespace WebServer

struct mg_server
{
    void* param = nullptr;
    mg_handler_t handler = nullptr;
    mg_log_t log = nullptr;
    event_base* base = nullptr;
    evhttp* http = nullptr;
    ssl_ctx_st* tls = nullptr;
    evhttp_bound_socket* listener = nullptr;
    int wakeFd = -1;
    event* wakeEvent = nullptr;
    event* waitTimer = nullptr;
    // Accepting pauses while descriptors run out, and resumes on this timer.
    event* acceptResume = nullptr;
    WebServer::Trouble acceptTrouble;
    WebServer::Trouble peerUidTrouble;
    evbuffer* chunk = nullptr;
    std::string scratch; // an answer's text before its one append
    std::string documentRoot;
    std::string hiddenPatterns;
    std::string error;
    timeval requestTimeout{30, 0};
    size_t maxConnections = 128;
    std::list<WebServer::Connection*> open;        // every accepted one, until freed
    std::list<WebServer::Connection*> connections; // tracked ones, oldest first
};
