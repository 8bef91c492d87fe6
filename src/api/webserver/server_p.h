#pragma once

// Internals shared by the server's source files; not for users of the server.

#include "webserver.h"

#include <list>
#include <string>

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

struct Connection : mg_connection
{
    explicit Connection(mg_server* server);

    mg_server* const server;
    // Set at the first whole request: from then on the connection is polled and closable.
    evhttp_connection* evcon = nullptr;
    bool tracked = false;
    // The request whose answer has not ended yet; libevent owns it.
    evhttp_request* req = nullptr;
    int status = 0;
    bool answerStarted = false;
    bool chunked = false;
    bool headSent = false;
    std::string headers; // "Name: value\r\n" lines in the order given

    // evhttp 2.1 drops the request line's method text once parsed, so it is
    // read from the input before evhttp does.
    bool awaitingMethod = true;
    std::string nextMethod;

    std::string method;
    std::string path;
    std::string query;
    std::string body;
};

// Connections are created with their TLS session and freed with it.
Connection* connectionOf(evhttp_connection* evcon);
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

} // namespace WebServer

struct mg_server
{
    void* param = nullptr;
    mg_handler_t handler = nullptr;
    event_base* base = nullptr;
    evhttp* http = nullptr;
    ssl_ctx_st* tls = nullptr;
    evhttp_bound_socket* listener = nullptr;
    int wakeFd = -1;
    event* wakeEvent = nullptr;
    event* waitTimer = nullptr;
    evbuffer* chunk = nullptr;
    std::string scratch; // an answer's text before its one append
    std::string documentRoot;
    std::string hiddenPatterns;
    std::string error;
    std::list<WebServer::Connection*> connections; // tracked ones, oldest first
};
