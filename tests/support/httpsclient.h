#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSslSocket>

#include <functional>

struct ssl_st;
struct ssl_ctx_st;

namespace VelTest {

// One HTTP answer taken apart, its chunked body joined.
struct HttpAnswer
{
    int status = 0;
    QByteArray head;
    QByteArray body;

    QJsonObject json() const;
    static HttpAnswer fromRaw(const QByteArray& raw);
};

// A keep-alive HTTPS client that trusts the chain of the agent's listener and
// returns each answer's exact bytes. It keeps the event loop running while it
// waits, so objects on the test's thread can answer parked requests meanwhile.
class HttpsClient
{
public:
    explicit HttpsClient(quint16 port);

    bool isEncrypted() const { return socket.isEncrypted(); }
    // Sends the raw request and returns the whole answer, status line to
    // last body byte, with the Date header line removed; empty on timeout.
    QByteArray exchange(const QByteArray& request, int timeoutMs = 5000);
    // True once the server has closed the connection.
    bool waitForClose(int timeoutMs);
    void send(const QByteArray& request);
    // Ends the connection with a TCP reset, as a client that gives up on its answer.
    void reset();

    static QByteArray get(const QByteArray& target, const QByteArray& headers = QByteArray());

private:
    bool waitFor(int timeoutMs, const std::function<bool()>& done);
    int answerLength() const;

    QSslSocket socket;
    QByteArray received;
};

// A TLS connection to 127.0.0.1 through OpenSSL alone: blocking, so it
// serves on any thread, and it writes each piece as the test gives it, one
// TLS record each. It checks no certificate. A read gives up after 30
// seconds without a byte.
class RawTlsClient
{
public:
    explicit RawTlsClient(quint16 port);
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // False when not connected or not all of `data` was written.
    bool write(const QByteArray& data);
    // What has arrived; empty once the connection is closed, broken or silent.
    QByteArray read();

private:
    int fd;
    ssl_ctx_st* context;
    ssl_st* tls;
    bool connected;
};

} // namespace VelTest
