#pragma once

// Internals shared by the server's source files; not for users of the server.

#include "peeruid.h"
#include "requesthead.h"
#include "webserver.h"

#include <chrono>
#include <list>
#include <string>
#include <sys/time.h>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evconnlistener;
struct ssl_ctx_st;

namespace WebServer {

// One kind of trouble the server meets again and again, such as running out
// of descriptors: told once per episode.
struct Trouble
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point last; // when it last happened
};

// One client connection. The server owns it from accept to its close, which
// only closeConnection() performs; the object itself is freed after the
// loop pass in which it closed, so no callback still running can meet a
// freed one.
struct Connection : mg_connection
{
    Connection(mg_server* server, bufferevent* bev);
    ~Connection();

    mg_server* const server;
    bufferevent* const bev;
    std::list<Connection*>::iterator openEntry; // in mg_server::open

    enum Phase {
        Handshake, // TLS not yet established
        Head,      // reading a request's head (or waiting for one)
        Body,      // reading its body
        Answer,    // the request is with the handler, or its answer is being written
        Lingering, // the last answer is out; what the client still sends is dropped
    };
    Phase phase = Handshake;
    bool closed = false;
    // Set at the first whole request: from then on the connection is polled and gets MG_CLOSE.
    bool tracked = false;
    // The current request's answer has not ended yet: the handler may still write it.
    bool answering = false;
    // The connection ends once the current answer is written.
    bool closeAfterAnswer = false;
    int status = 0;
    bool answerStarted = false;
    bool chunked = false;
    bool headSent = false;
    std::string headers; // "Name: value\r\n" lines in the order given

    RequestHead head;
    ChunkedBody chunks;
    std::string method;
    std::string path;
    std::string rawPath;
    std::string query;
    std::string body;

    // Closes a connection whose client has run out of time: for its TLS
    // handshake, its first request, the rest of a request, or its next one.
    event* deadline = nullptr;
};

const char* reasonPhrase(int status);

// Takes over an accepted socket: TLS, then requests, until it closes.
void openConnection(mg_server* server, int fd, int localPort, long peerUid);
// Closes the connection at once, dropping unsent output; MG_CLOSE first when tracked.
void closeConnection(Connection* conn);
// Frees the connections closed since the last call.
void freeClosedConnections(mg_server* server);

// The answer's last bytes are in the output: they go out in this loop pass,
// and the connection goes on once they are written.
void answerEnded(Connection* conn);
// Ends the pending answer.
void finishAnswer(Connection* conn);
// Ends the pending request with a short plain-text answer such as "404 Not Found".
void sendPlainAnswer(Connection* conn, int status);
// Answers a request refused before any handler saw it, in HTTP/1.1 whatever
// of it was read, with "Access-Control-Allow-Origin: *" so that a web page
// can read the status.
void sendRefusal(Connection* conn, int status);
// Ends the pending request with a whole answer whose body (may be null) is sized by Content-Length.
void sendAnswer(Connection* conn, int status, evbuffer* body);
// Adds a header line to the pending answer; names or values holding a line break are dropped.
void addHeader(Connection* conn, const char* name, const char* value);
// One piece of a chunked body; the head goes out with the first.
void sendChunk(Connection* conn, const char* data, size_t length);

// Gives `text` to the server's log handler unless the trouble is still the
// same episode, that is, it happened within the last minute.
void tellTrouble(mg_server* server, Trouble* trouble, const char* text);

} // namespace WebServer

struct mg_server
{
    void* param = nullptr;
    mg_handler_t handler = nullptr;
    mg_log_t log = nullptr;
    event_base* base = nullptr;
    ssl_ctx_st* tls = nullptr;
    evconnlistener* listener = nullptr;
    int wakeFd = -1;
    event* wakeEvent = nullptr;
    event* waitTimer = nullptr;
    // Accepting pauses while descriptors run out, and resumes on this timer.
    event* acceptResume = nullptr;
    WebServer::Trouble acceptTrouble;
    WebServer::Trouble peerUidTrouble;
    WebServer::SocketTable socketTable;
    evbuffer* chunk = nullptr;
    std::string scratch; // an answer's text before its one append
    std::string documentRoot;
    std::string hiddenPatterns;
    std::string error;
    timeval idleTimeout{30, 0};
    timeval firstRequestTimeout{300, 0};
    size_t maxConnections = 128;
    long clientUid = -1;                           // the one user served, or -1 for any
    std::list<WebServer::Connection*> open;        // every accepted one, until closed
    std::list<WebServer::Connection*> connections; // tracked ones, oldest first
    std::vector<WebServer::Connection*> closed;    // closed ones, freed after the loop pass
    // Connections accepted since the heap was last handed back to the system.
    size_t acceptedSinceTrim = 0;
};
