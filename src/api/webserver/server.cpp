#include "server_p.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace WebServer;

namespace {

constexpr int defaultIdleTimeoutMs = 30000;
// Long enough for a few connections to end, short enough not to be noticed.
constexpr timeval acceptPause{0, 500 * 1000};

const char* fail(mg_server* server, const std::string& text)
{
    server->error = text;
    return server->error.c_str();
}

void drainWakeups(evutil_socket_t fd, short, void*)
{
    uint64_t count;
    while (read(fd, &count, sizeof count) == sizeof count) {
    }
}

void endWait(evutil_socket_t, short, void*)
{
}

void setIdleTimeout(mg_server* server, int milliseconds)
{
    const timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    evhttp_set_timeout_tv(server->http, &tv);
    server->requestTimeout = tv;
}

// The server whose event loop runs on this thread: a listener's callbacks
// get evhttp's object, not ours.
thread_local mg_server* looping = nullptr;

void runLoop(mg_server* server, int flags)
{
    mg_server* const outer = looping;
    looping = server;
    event_base_loop(server->base, flags);
    looping = outer;
}

void resumeAccepting(evutil_socket_t, short, void* arg)
{
    auto* server = static_cast<mg_server*>(arg);
    if (server->listener)
        evconnlistener_enable(evhttp_bound_socket_get_listener(server->listener));
}

// Out of descriptors the listener stays readable, and libevent would retry at
// once and warn on stderr each time: pause instead, and say so once.
void onAcceptError(evconnlistener*, void*)
{
    mg_server* server = looping;
    const int error = EVUTIL_SOCKET_ERROR();
    WebServer::pauseAccepting(server, acceptPause);
    WebServer::tellTrouble(server, &server->acceptTrouble,
                           (std::string("Accepting connections paused: ") + std::strerror(error)).c_str());
}

// Key and chain from one PEM text, the server certificate first. Loaded
// from memory, so that no copy of the key has to be written anywhere.
const char* loadCertificate(mg_server* server, const std::string& pem, const std::string& source)
{
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    BIO* certificates = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* leaf = certificates ? PEM_read_bio_X509_AUX(certificates, nullptr, nullptr, nullptr) : nullptr;
    bool loaded = tls && leaf && SSL_CTX_use_certificate(tls, leaf) == 1;
    X509_free(leaf);
    while (loaded) {
        X509* issuer = PEM_read_bio_X509(certificates, nullptr, nullptr, nullptr);
        if (!issuer)
            break;
        loaded = SSL_CTX_add0_chain_cert(tls, issuer) == 1;
        if (!loaded)
            X509_free(issuer);
    }
    BIO_free(certificates);
    // An empty pass phrase: an encrypted key fails instead of asking a terminal.
    BIO* keyText = loaded ? BIO_new_mem_buf(pem.data(), int(pem.size())) : nullptr;
    EVP_PKEY* key = keyText ? PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, const_cast<char*>("")) : nullptr;
    loaded = key && SSL_CTX_use_PrivateKey(tls, key) == 1 && SSL_CTX_check_private_key(tls) == 1;
    EVP_PKEY_free(key);
    BIO_free(keyText);
    // The end of the chain leaves an error on the thread's queue.
    ERR_clear_error();
    if (!loaded) {
        SSL_CTX_free(tls);
        return fail(server, "cannot load certificate and key from " + source);
    }
    SSL_CTX_free(server->tls);
    server->tls = tls;
    return nullptr;
}

const char* loadCertificateFile(mg_server* server, const char* file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return loadCertificate(server, pem, file);
}

// "host:port" or "port" (all interfaces); port 0 takes any free one.
const char* listenOn(mg_server* server, const char* value)
{
    if (!server->tls)
        return fail(server, "no ssl_certificate: the server speaks HTTPS only");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    const char* colon = std::strrchr(value, ':');
    const std::string host = colon ? std::string(value, colon) : "0.0.0.0";
    char* end = nullptr;
    const long port = std::strtol(colon ? colon + 1 : value, &end, 10);
    if (*end || port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return fail(server, std::string("bad listening address ") + value);
    address.sin_port = htons(uint16_t(port));

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(server, std::strerror(errno));
    // SO_REUSEADDR only skips TIME_WAIT leftovers: on Linux a port another
    // socket listens on still fails with EADDRINUSE.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        return fail(server, std::strerror(error));
    }
    mg_set_listening_socket(server, fd);
    return nullptr;
}

} // namespace

void WebServer::tellTrouble(mg_server* server, Trouble* trouble, const char* text)
{
    // While descriptors come free one by one, accepts that work alternate
    // with ones that fail: only a quiet spell ends an episode.
    constexpr std::chrono::seconds quiet{60};
    const auto now = std::chrono::steady_clock::now();
    const bool newEpisode = trouble->last == Trouble::Clock::time_point() || now - trouble->last > quiet;
    trouble->last = now;
    if (newEpisode && server->log)
        server->log(server->param, text);
}

void WebServer::pauseAccepting(mg_server* server, const timeval& pause)
{
    if (!server->listener)
        return;
    evconnlistener_disable(evhttp_bound_socket_get_listener(server->listener));
    evtimer_add(server->acceptResume, &pause);
}

mg_server* mg_create_server(void* server_param, mg_handler_t handler)
{
    auto* server = new mg_server;
    server->param = server_param;
    server->handler = handler;
    // Each answer disables and re-enables reading and adds and removes the
    // write event; the change list folds that into at most one epoll change
    // per loop pass. No descriptor here is ever dup()ed, its one caveat.
    event_config* config = event_config_new();
    event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    server->base = event_base_new_with_config(config);
    event_config_free(config);
    server->http = evhttp_new(server->base);
    server->chunk = evbuffer_new();
    server->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    server->wakeEvent = event_new(server->base, server->wakeFd, EV_READ | EV_PERSIST, drainWakeups, nullptr);
    event_add(server->wakeEvent, nullptr);
    server->waitTimer = evtimer_new(server->base, endWait, nullptr);
    server->acceptResume = evtimer_new(server->base, resumeAccepting, server);

    evhttp_set_bevcb(server->http, newConnection, server);
    evhttp_set_gencb(server->http, onRequest, server);
    setIdleTimeout(server, defaultIdleTimeoutMs);
    evhttp_set_max_body_size(server->http, maxBodyBytes);
    // The request head is held to its limit before evhttp reads it; this
    // bounds the trailer of a chunked body as well.
    evhttp_set_max_headers_size(server->http, RequestHead::maxBytes);
    // Without this evhttp labels every answer text/html.
    evhttp_set_default_content_type(server->http, nullptr);
    // Every method reaches the handler, which decides what it allows (evhttp would answer 501).
    evhttp_set_allowed_methods(server->http, 0xffff);
    return server;
}

void mg_destroy_server(mg_server** serverPointer)
{
    mg_server* server = serverPointer ? *serverPointer : nullptr;
    if (!server)
        return;
    mg_poll_server(server, 0);
    mg_set_listening_socket(server, -1);
    mg_close_connections(server);
    evhttp_free(server->http);
    event_free(server->wakeEvent);
    event_free(server->waitTimer);
    event_free(server->acceptResume);
    close(server->wakeFd);
    evbuffer_free(server->chunk);
    event_base_free(server->base);
    SSL_CTX_free(server->tls);
    delete server;
    *serverPointer = nullptr;
}

const char* mg_set_option(mg_server* server, const char* name, const char* value)
{
    const std::string option = name;
    if (option == "document_root")
        server->documentRoot = value;
    else if (option == "hide_files_patterns")
        server->hiddenPatterns = value;
    else if (option == "ssl_certificate")
        return loadCertificateFile(server, value);
    else if (option == "ssl_certificate_pem")
        return loadCertificate(server, value, "the given PEM text");
    else if (option == "listening_port")
        return listenOn(server, value);
    else if (option == "idle_timeout_ms" && std::atoi(value) > 0)
        setIdleTimeout(server, std::atoi(value));
    else if (option == "max_connections" && std::atoi(value) > 0)
        server->maxConnections = size_t(std::atoi(value));
    else
        return fail(server, "unknown option or bad value: " + option);
    return nullptr;
}

int mg_get_listening_socket(mg_server* server)
{
    return server->listener ? evhttp_bound_socket_get_fd(server->listener) : -1;
}

void mg_set_listening_socket(mg_server* server, int sock)
{
    // Closes the listener; accepted connections stay.
    if (server->listener)
        evhttp_del_accept_socket(server->http, server->listener);
    evtimer_del(server->acceptResume);
    server->listener = sock >= 0 ? evhttp_accept_socket_with_handle(server->http, sock) : nullptr;
    if (server->listener)
        evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(server->listener), onAcceptError);
}

void mg_set_log_handler(mg_server* server, mg_log_t log)
{
    server->log = log;
}

void mg_poll_server(mg_server* server, int milliseconds)
{
    for (auto it = server->connections.begin(); it != server->connections.end();) {
        Connection* conn = *it++;
        const int result = server->handler(conn, MG_POLL);
        if (result != MG_FALSE && result != MG_MORE && conn->req)
            finishAnswer(conn);
    }
    if (milliseconds <= 0) {
        runLoop(server, EVLOOP_NONBLOCK);
        return;
    }
    const timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
    evtimer_add(server->waitTimer, &tv);
    runLoop(server, EVLOOP_ONCE);
    evtimer_del(server->waitTimer);
}

void mg_wakeup_server(mg_server* server)
{
    const uint64_t one = 1;
    (void)!write(server->wakeFd, &one, sizeof one);
}

bool mg_is_idle(const mg_server* server)
{
    return server->open.empty() && !evtimer_pending(server->acceptResume, nullptr);
}

void mg_close_connections(mg_server* server)
{
    if (!server)
        return;
    // Closed connections stay listed until libevent finalizes them.
    const std::vector<Connection*> open(server->open.begin(), server->open.end());
    for (Connection* conn : open)
        closeConnection(conn);
    // Finalizes them now, so their descriptors are closed before the next poll round.
    runLoop(server, EVLOOP_NONBLOCK);
}
