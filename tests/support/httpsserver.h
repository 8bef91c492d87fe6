#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>

namespace VelTest {

// One canned answer of the test server.
struct HttpsResponse
{
    int status = 200;
    QByteArray body;
    // Served from disk instead of `body`, for packages too large for memory.
    QString bodyFile;
    QList<QPair<QByteArray, QByteArray>> headers;
    // "user:password": without matching Basic credentials the answer is 401.
    QByteArray basicAuth;
    // The status line's reason phrase; empty for the standard one.
    QByteArray reason;
    // How long the server holds the answer back; below 0, for good (the
    // request stays open until the client gives up).
    int delayMs = 0;
    // Sent in chunked transfer encoding, which announces no size.
    bool chunked = false;
    // Above 0: the head, with the body's length, goes at once, then the body
    // one byte each trickleMs.
    int trickleMs = 0;
};

// What a client sent: the request target as written (path and query) and the
// headers in their order.
struct HttpsRequest
{
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// A local HTTPS server on 127.0.0.1, running libevent on a thread of its own:
// canned answers per path, files below a root folder for other paths, and a
// count of requests per path. Its identity is one PEM with the private key and
// the certificate chain; the default one is issued by the development CA,
// which trustDevelopmentCa() adds to Qt's default TLS configuration.
class HttpsServer
{
public:
    explicit HttpsServer(const QString& identityPem = QString());
    ~HttpsServer();

    // Listens on `port` (0: any free port). False when it cannot.
    bool start(quint16 port = 0);
    quint16 port() const;
    QUrl url(const QString& path) const;

    void serve(const QString& path, const HttpsResponse& response);
    void serveDirectory(const QString& root);
    int requestCount(const QString& path) const;
    // Answers still trickling, their clients still connected.
    int trickling() const;
    HttpsRequest lastRequest(const QString& path) const;

    static void trustDevelopmentCa();
    // A self-signed identity for 127.0.0.1 made with the openssl command line,
    // which no one trusts; empty on failure.
    static QString makeUntrustedIdentity(const QString& folder);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace VelTest
