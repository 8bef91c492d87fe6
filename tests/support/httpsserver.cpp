#include "httpsserver.h"

#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <event2/buffer.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VelTest {

// The loop's libevent objects sit beside the tables the test thread writes. responses, counts,
// lastRequests and root are used only under mutex; stopping and trickles are atomics read without
// it.
struct HttpsServer::Private
{
    QString identity;
    SSL_CTX* ssl = nullptr;
    event_base* base = nullptr;
    evhttp* http = nullptr;
    event* stopCheck = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Number of live Trickle objects: startTrickle adds one and Trickle::end takes one away.
    std::atomic<int> trickles{0};
    quint16 port = 0;

    mutable QMutex mutex;
    QHash<QString, HttpsResponse> responses;
    QHash<QString, int> counts;
    QHash<QString, HttpsRequest> lastRequests;
    // Cleaned folder from serveDirectory; while empty, no files are served.
    QString root;

    HttpsResponse answerFor(evhttp_request* request);
    static void handle(evhttp_request* request, void* self);
    static void sendHeld(evutil_socket_t, short, void* held);
    static void send(evhttp_request* request, const HttpsResponse& response);
    void startTrickle(evhttp_request* request, const HttpsResponse& response);
    static bufferevent* makeConnection(event_base* base, void* ssl);
    static void checkStop(evutil_socket_t, short, void* self);
};

namespace {

// The answer for a path with neither a canned answer nor a file below root.
HttpsResponse notFound()
{
    HttpsResponse response;
    response.status = 404;
    response.body = "<html><body>not found</body></html>\n";
    return response;
}

// False when the file cannot be opened or stat'ed; send() then replies 500.
bool addBody(evbuffer* buffer, const HttpsResponse& response)
{
    if (response.bodyFile.isEmpty())
        return evbuffer_add(buffer, response.body.constData(), static_cast<size_t>(response.body.size())) == 0;
    const int fd = ::open(QFile::encodeName(response.bodyFile).constData(), O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // libevent owns the descriptor from here on.
    return evbuffer_add_file(buffer, fd, 0, info.st_size) == 0;
}

} // namespace

// The request is counted and recorded before any answer is chosen, so 404s and 401s count too.
// Precedence: a canned answer for the path, then a regular file below root, then notFound(). A
// basicAuth check then replaces the answer whole, delay and trickle included.
HttpsResponse HttpsServer::Private::answerFor(evhttp_request* request)
{
    // Keys use the decoded path without the query, so "/a%20b?x=1" counts under "/a b" while
    // seen.target keeps the raw form.
    char* decoded = evhttp_uridecode(evhttp_uri_get_path(evhttp_request_get_evhttp_uri(request)), 0, nullptr);
    const QString path = QString::fromUtf8(decoded);
    free(decoded);
    evkeyvalq* headers = evhttp_request_get_input_headers(request);
    // An absent header gives an empty array, which never equals the expected "Basic ..." value.
    const QByteArray authorization = evhttp_find_header(headers, "Authorization");
    HttpsRequest seen;
    seen.target = evhttp_request_get_uri(request);
    // Walks the header queue directly so the order and any repeated headers are kept as sent.
    for (evkeyval* header = headers->tqh_first; header; header = header->next.tqe_next)
        seen.headers.append(qMakePair(QByteArray(header->key), QByteArray(header->value)));

    QMutexLocker lock(&mutex);
    ++counts[path];
    lastRequests.insert(path, seen);
    HttpsResponse response = responses.value(path, notFound());
    // The answer is a file only when the path has no ".." segment. With root "/tmp/r" and path
    // "/pkg/a.zip", the file is "/tmp/r/pkg/a.zip".
    if (!responses.contains(path) && !root.isEmpty() && !path.split('/').contains(QStringLiteral(".."))
        && QFileInfo(root + path).isFile()) {
        response = HttpsResponse();
        response.bodyFile = root + path;
    }
    if (!response.basicAuth.isEmpty() && authorization != "Basic " + response.basicAuth.toBase64()) {
        response = HttpsResponse();
        response.status = 401;
        response.headers = {{"WWW-Authenticate", "Basic realm=\"test\""}};
        response.body = "<html><body>who are you</body></html>\n";
    }
    return response;
}

namespace {

// Heap carrier for a delayed answer; sendHeld takes ownership and frees it.
struct HeldAnswer
{
    evhttp_request* request;
    HttpsResponse response;
};

// One answer whose body goes out a byte at a time; it ends with the body or
// with its connection, whichever comes first.
struct Trickle
{
    // Points at Private::trickles, which end() decrements.
    std::atomic<int>* count;
    evhttp_request* request;
    QByteArray body;
    // Index of the next byte to send.
    int sent = 0;
    event* tick = nullptr;

    // Frees the timer, drops the count and deletes the object, so no member may be used after a
    // call.
    void end()
    {
        event_free(tick);
        --*count;
        delete this;
    }

    // The connection is going. A request whose answer is still being sent
    // when its client goes is left to us, without its connection; any other
    // goes with the connection.
    static void closed(evhttp_connection*, void* self)
    {
        auto* trickle = static_cast<Trickle*>(self);
        // Only a request with no connection left is ended here; otherwise it goes with its
        // connection.
        if (!evhttp_request_get_connection(trickle->request))
            evhttp_send_reply_end(trickle->request);
        trickle->end();
    }

    // Each tick sends one byte as a chunk. With body "abc" and trickleMs 100, bytes go out at 100,
    // 200 and 300 ms and the reply ends at 400 ms.
    static void next(evutil_socket_t, short, void* self)
    {
        auto* trickle = static_cast<Trickle*>(self);
        if (trickle->sent == trickle->body.size()) {
            // The close callback is removed first so a later close cannot call closed() on the
            // deleted Trickle.
            evhttp_connection_set_closecb(evhttp_request_get_connection(trickle->request), nullptr, nullptr);
            evhttp_send_reply_end(trickle->request);
            trickle->end();
            return;
        }
        evbuffer* byte = evbuffer_new();
        evbuffer_add(byte, trickle->body.constData() + trickle->sent++, 1);
        evhttp_send_reply_chunk(trickle->request, byte);
        evbuffer_free(byte);
    }
};

} // namespace

// Only body is trickled; bodyFile is not read here. Content-Length lets the head announce the full
// size even though the bytes come in separate chunk calls.
void HttpsServer::Private::startTrickle(evhttp_request* request, const HttpsResponse& response)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    for (const auto& header : response.headers)
        evhttp_add_header(headers, header.first.constData(), header.second.constData());
    evhttp_add_header(headers, "Content-Length", QByteArray::number(response.body.size()).constData());
    evhttp_send_reply_start(request, response.status, response.reason.isEmpty() ? nullptr : response.reason.constData());
    auto* trickle = new Trickle{&trickles, request, response.body};
    ++trickles;
    trickle->tick = event_new(base, -1, EV_PERSIST, &Trickle::next, trickle);
    // trickleMs 1500 gives {1 s, 500000 µs}.
    const timeval interval = {response.trickleMs / 1000, (response.trickleMs % 1000) * 1000};
    event_add(trickle->tick, &interval);
    // Registered last: from here, losing the connection ends the Trickle.
    evhttp_connection_set_closecb(evhttp_request_get_connection(request), &Trickle::closed, trickle);
}

// Trickling wins over any delay. A negative delayMs leaves the request open and unanswered; a
// positive one arms a one-shot timer; zero answers at once.
void HttpsServer::Private::handle(evhttp_request* request, void* self)
{
    auto* d = static_cast<Private*>(self);
    const HttpsResponse response = d->answerFor(request);
    if (response.trickleMs > 0) {
        d->startTrickle(request, response);
        return;
    }
    if (response.delayMs < 0)
        return;
    if (response.delayMs > 0) {
        const timeval delay = {response.delayMs / 1000, (response.delayMs % 1000) * 1000};
        // delayMs 250 gives {0, 250000}. The HeldAnswer lives until sendHeld runs.
        event_base_once(d->base, -1, EV_TIMEOUT, &Private::sendHeld, new HeldAnswer{request, response}, &delay);
        return;
    }
    send(request, response);
}

void HttpsServer::Private::sendHeld(evutil_socket_t, short, void* held)
{
    const std::unique_ptr<HeldAnswer> answer(static_cast<HeldAnswer*>(held));
    send(answer->request, answer->response);
}

// An unreadable body file turns into a 500. A chunked answer sends the whole body as one chunk
// between start and end, with no Content-Length. The buffer is freed here in every branch.
void HttpsServer::Private::send(evhttp_request* request, const HttpsResponse& response)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    for (const auto& header : response.headers)
        evhttp_add_header(headers, header.first.constData(), header.second.constData());
    evbuffer* body = evbuffer_new();
    const char* reason = response.reason.isEmpty() ? nullptr : response.reason.constData();
    if (!addBody(body, response)) {
        evhttp_send_error(request, 500, nullptr);
    } else if (response.chunked) {
        evhttp_send_reply_start(request, response.status, reason);
        evhttp_send_reply_chunk(request, body);
        evhttp_send_reply_end(request);
    } else {
        evhttp_send_reply(request, response.status, reason, body);
    }
    evbuffer_free(body);
}

// Every accepted connection gets its own SSL object from the shared context, on the accepting
// side; the socket is closed together with the bufferevent.
bufferevent* HttpsServer::Private::makeConnection(event_base* base, void* ssl)
{
    return bufferevent_openssl_socket_new(base, -1, SSL_new(static_cast<SSL_CTX*>(ssl)),
                                          BUFFEREVENT_SSL_ACCEPTING, BEV_OPT_CLOSE_ON_FREE);
}

// Runs every 20 ms on the loop thread; loopbreak makes event_base_dispatch return, which ends the
// thread.
void HttpsServer::Private::checkStop(evutil_socket_t, short, void* self)
{
    auto* d = static_cast<Private*>(self);
    if (d->stopping)
        event_base_loopbreak(d->base);
}

HttpsServer::HttpsServer(const QString& identityPem)
    : d(new Private)
{
    // An empty argument selects the development identity from devKeysDir().
    d->identity = identityPem.isEmpty() ? devKeysDir() + QStringLiteral("/velmarion.pem") : identityPem;
}

HttpsServer::~HttpsServer()
{
    // The order matters: the flag makes checkStop break the loop, the join waits for that, and
    // only then are objects freed. If start() failed early, the thread is not joinable and the
    // unset pointers are null.
    d->stopping = true;
    if (d->thread.joinable())
        d->thread.join();
    if (d->stopCheck)
        event_free(d->stopCheck);
    if (d->http)
        evhttp_free(d->http);
    if (d->base)
        event_base_free(d->base);
    if (d->ssl)
        SSL_CTX_free(d->ssl);
}

// On failure, whatever was already made is left for the destructor to free.
bool HttpsServer::start(quint16 port)
{
    // A client that hangs up mid-answer (an agent cancelling a download) must
    // end only that connection, not the test or the program serving it.
    std::signal(SIGPIPE, SIG_IGN);
    const QByteArray identity = QFile::encodeName(d->identity);
    d->ssl = SSL_CTX_new(TLS_server_method());
    // One PEM supplies both the certificate chain and the private key.
    if (!d->ssl || SSL_CTX_use_certificate_chain_file(d->ssl, identity.constData()) != 1
        || SSL_CTX_use_PrivateKey_file(d->ssl, identity.constData(), SSL_FILETYPE_PEM) != 1)
        return false;
    d->base = event_base_new();
    d->http = d->base ? evhttp_new(d->base) : nullptr;
    if (!d->http)
        return false;
    evhttp_set_bevcb(d->http, &Private::makeConnection, d->ssl);
    evhttp_set_gencb(d->http, &Private::handle, d.get());
    // Binds to loopback only; port 0 lets the kernel choose.
    evhttp_bound_socket* socket = evhttp_bind_socket_with_handle(d->http, "127.0.0.1", port);
    if (!socket)
        return false;
    // Connections accepted later inherit this on Linux. Without it a small
    // answer on a kept-alive connection waits for the client's delayed
    // acknowledgement, some 40 ms, which real servers avoid.
    const int noDelay = 1;
    setsockopt(evhttp_bound_socket_get_fd(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    if (getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    // Reads the real port back, so start(0) reports the chosen one.
    d->port = ntohs(address.sin_port);

    // The loop looks for the stop request every few milliseconds, which spares
    // the server libevent's thread support.
    d->stopCheck = event_new(d->base, -1, EV_PERSIST, &Private::checkStop, d.get());
    const timeval interval = {0, 20000};
    event_add(d->stopCheck, &interval);
    // The thread starts only after every setup step has succeeded.
    d->thread = std::thread([base = d->base] { event_base_dispatch(base); });
    return true;
}

quint16 HttpsServer::port() const
{
    return d->port;
}

QUrl HttpsServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(d->port).arg(path));
}

void HttpsServer::serve(const QString& path, const HttpsResponse& response)
{
    QMutexLocker lock(&d->mutex);
    // Replaces any earlier answer for the same path from the next request on.
    d->responses.insert(path, response);
}

void HttpsServer::serveDirectory(const QString& root)
{
    QMutexLocker lock(&d->mutex);
    // cleanPath drops a trailing slash so root + "/a" gives no double slash.
    d->root = QDir::cleanPath(root);
}

int HttpsServer::requestCount(const QString& path) const
{
    QMutexLocker lock(&d->mutex);
    // 0 for a path never requested.
    return d->counts.value(path);
}

int HttpsServer::trickling() const
{
    return d->trickles;
}

HttpsRequest HttpsServer::lastRequest(const QString& path) const
{
    QMutexLocker lock(&d->mutex);
    // An empty HttpsRequest when the path was never requested.
    return d->lastRequests.value(path);
}

void HttpsServer::trustDevelopmentCa()
{
    // Changes Qt's process-wide default, so every later TLS client in the test trusts the
    // development CA.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(config.caCertificates() + QSslCertificate::fromPath(devKeysDir() + "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(config);
}

QString HttpsServer::makeUntrustedIdentity(const QString& folder)
{
    const QString key = folder + QStringLiteral("/untrusted-key.pem");
    const QString certificate = folder + QStringLiteral("/untrusted-cert.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate});
    const bool made = openssl.waitForFinished() && openssl.exitStatus() == QProcess::NormalExit
        && openssl.exitCode() == 0;
    const QString identity = folder + QStringLiteral("/untrusted.pem");
    QFile out(identity);
    if (!made || !out.open(QIODevice::WriteOnly))
        return QString();
    // Key then certificate in one file, the form start() loads both from.
    out.write(readFile(key).toUtf8() + readFile(certificate).toUtf8());
    return identity;
}

} // namespace VelTest
