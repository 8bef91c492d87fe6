#include "server_p.h"

#include <event2/buffer.h>
#include <event2/event.h>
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
#include <malloc.h>
#include <vector>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace WebServer;

namespace {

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

timeval fromMilliseconds(int milliseconds)
{
    return timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

void runLoop(mg_server* server, int flags)
{
    event_base_loop(server->base, flags);
    freeClosedConnections(server);
    // Clients that came and went in numbers leave the heap's free pages
    // behind: hand them back once all are gone.
    constexpr size_t burst = 64;
    if (server->open.empty() && server->acceptedSinceTrim >= burst) {
        server->acceptedSinceTrim = 0;
        malloc_trim(0);
    }
}

void pauseAccepting(mg_server* server, const timeval& pause)
{
    evconnlistener_disable(server->listener);
    evtimer_add(server->acceptResume, &pause);
}

void resumeAccepting(evutil_socket_t, short, void* arg)
{
    auto* server = static_cast<mg_server*>(arg);
    if (server->listener)
        evconnlistener_enable(server->listener);
}

// Out of descriptors the listener stays readable, and libevent would retry at
// once and warn on stderr each time: pause instead, and say so once.
void onAcceptError(evconnlistener*, void* arg)
{
    auto* server = static_cast<mg_server*>(arg);
    const int error = EVUTIL_SOCKET_ERROR();
    pauseAccepting(server, acceptPause);
    tellTrouble(server, &server->acceptTrouble,
                (std::string("Accepting connections paused: ") + std::strerror(error)).c_str());
}

// Who the client is decides before anything else, TLS included: another
// user's connection is closed at once and never takes a place.
void onAccept(evconnlistener*, evutil_socket_t fd, sockaddr* address, int addressLength, void* arg)
{
    auto* server = static_cast<mg_server*>(arg);
    if (server->open.size() >= server->maxConnections) {
        // The newest goes at once, and accepting waits for the next loop
        // pass: clients that reconnect at once would otherwise keep the loop
        // accepting and closing.
        close(fd);
        pauseAccepting(server, timeval{0, 0});
        return;
    }
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    long peerUid = -1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET
        && address->sa_family == AF_INET && size_t(addressLength) >= sizeof(sockaddr_in))
        peerUid = server->socketTable.peerUid(local, *reinterpret_cast<const sockaddr_in*>(address));
    // Every client is on this machine, so an unknown user means the socket
    // table cannot be read (or no descriptor was left to read it).
    if (peerUid < 0)
        tellTrouble(server, &server->peerUidTrouble, "Cannot tell which user a client runs as");
    if (server->clientUid >= 0 && peerUid != server->clientUid) {
        close(fd);
        return;
    }
    ++server->acceptedSinceTrim;
    openConnection(server, fd, ntohs(local.sin_port), peerUid);
}

// Whatever the system's OpenSSL configuration allows: TLS 1.2 or later,
// forward-secret AEAD suites only, in the server's order of preference.
void setTlsFloor(SSL_CTX* tls)
{
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls, 0);
    SSL_CTX_set_security_level(tls, 2);
    SSL_CTX_set_cipher_list(tls, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set_ciphersuites(tls, "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_options(tls, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
}

// Key and chain from one PEM text, the server certificate first. Loaded
// from memory, so that no copy of the key has to be written anywhere.
const char* loadCertificate(mg_server* server, const std::string& pem, const std::string& source)
{
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    if (tls)
        setTlsFloor(tls);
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

mg_server* mg_create_server(void* server_param, mg_handler_t handler)
{
    auto* server = new mg_server;
    server->param = server_param;
    server->handler = handler;
    // Each answer adds and removes the write event; the change list folds
    // that into at most one epoll change per loop pass. No descriptor here is
    // ever dup()ed, its one caveat.
    event_config* config = event_config_new();
    event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    server->base = event_base_new_with_config(config);
    event_config_free(config);
    server->chunk = evbuffer_new();
    server->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    server->wakeEvent = event_new(server->base, server->wakeFd, EV_READ | EV_PERSIST, drainWakeups, nullptr);
    event_add(server->wakeEvent, nullptr);
    server->waitTimer = evtimer_new(server->base, endWait, nullptr);
    server->acceptResume = evtimer_new(server->base, resumeAccepting, server);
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
        server->idleTimeout = fromMilliseconds(std::atoi(value));
    else if (option == "first_request_timeout_ms" && std::atoi(value) > 0)
        server->firstRequestTimeout = fromMilliseconds(std::atoi(value));
    else if (option == "client_uid")
        server->clientUid = std::atol(value) >= 0 ? std::atol(value) : -1;
    else if (option == "max_connections" && std::atoi(value) > 0)
        server->maxConnections = size_t(std::atoi(value));
    else
        return fail(server, "unknown option or bad value: " + option);
    return nullptr;
}

int mg_get_listening_socket(mg_server* server)
{
    return server->listener ? evconnlistener_get_fd(server->listener) : -1;
}

void mg_set_listening_socket(mg_server* server, int sock)
{
    // Closes the listener; accepted connections stay.
    if (server->listener)
        evconnlistener_free(server->listener);
    evtimer_del(server->acceptResume);
    server->listener = sock >= 0 ? evconnlistener_new(server->base, onAccept, server,
                                                      LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, 0, sock)
                                 : nullptr;
    if (server->listener)
        evconnlistener_set_error_cb(server->listener, onAcceptError);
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
        if (result != MG_FALSE && result != MG_MORE && conn->answering)
            finishAnswer(conn);
    }
    if (milliseconds <= 0) {
        runLoop(server, EVLOOP_NONBLOCK);
        return;
    }
    const timeval tv = fromMilliseconds(milliseconds);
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
    const std::vector<Connection*> open(server->open.begin(), server->open.end());
    for (Connection* conn : open)
        closeConnection(conn);
    runLoop(server, EVLOOP_NONBLOCK);
}
