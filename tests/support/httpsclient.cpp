/*
 * Provides the test clients for the agent's HTTPS listener and a parser for their answers.
 * HttpsClient drives a QSslSocket and appends arriving bytes to received while waitFor pumps the
 * event loop. answerLength finds where the first complete answer ends, by Content-Length or chunk
 * framing, so exchange cuts off exactly one answer and leaves any further bytes for the next call.
 * HttpAnswer::fromRaw takes such an answer apart. RawTlsClient makes blocking OpenSSL calls on a
 * plain socket.
 */
#include "httpsclient.h"

#include "testsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>

#include <openssl/ssl.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VelTest {

QJsonObject HttpAnswer::json() const
{
    return QJsonDocument::fromJson(body).object();
}

// Expects one complete answer. In "HTTP/1.1 200 OK", bytes 9 to 11 give status 200. head keeps the
// last header line's CRLF.
HttpAnswer HttpAnswer::fromRaw(const QByteArray& raw)
{
    HttpAnswer answer;
    const int headEnd = raw.indexOf("\r\n\r\n");
    answer.head = raw.left(headEnd + 2);
    answer.status = raw.mid(9, 3).toInt();
    // This match is case-sensitive, unlike the lowercased one in answerLength.
    if (!answer.head.contains("\r\nTransfer-Encoding: chunked\r\n")) {
        answer.body = raw.mid(headEnd + 4);
        return answer;
    }
    // Size line, data, line end, until the last chunk.
    for (int pos = headEnd + 4, size = -1; size != 0;) {
        const int lineEnd = raw.indexOf("\r\n", pos);
        size = raw.mid(pos, lineEnd - pos).toInt(nullptr, 16);
        answer.body += raw.mid(lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
    return answer;
}

HttpsClient::HttpsClient(quint16 port)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The CA list is replaced, so only the listener identity's chain is trusted.
    tls.setCaCertificates(QSslCertificate::fromPath(listenerIdentity()));
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    // Waits up to 5 seconds for the handshake or a failure. The outcome shows in isEncrypted().
    waitFor(5000, [this] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; });
}

QByteArray HttpsClient::get(const QByteArray& target, const QByteArray& headers)
{
    // Each line in headers must end in \r\n. The final \r\n closes the head.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

void HttpsClient::send(const QByteArray& request)
{
    socket.write(request);
    socket.flush();
}

void HttpsClient::reset()
{
    // A linger time of zero makes the close send a reset instead of a FIN.
    const linger now{1, 0};
    setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    socket.abort();
}

QByteArray HttpsClient::exchange(const QByteArray& request, int timeoutMs)
{
    send(request);
    // On timeout, partial bytes stay in received and would prefix the next answer.
    if (!waitFor(timeoutMs, [this] { return answerLength() > 0; }))
        return QByteArray();
    // Only the first answer is taken. The bytes of a pipelined next answer stay buffered.
    const QByteArray answer = received.left(answerLength());
    received.remove(0, answer.size());
    // Latin-1 keeps every byte as it is.
    return QString::fromLatin1(answer).remove(QRegularExpression(QStringLiteral("\r\nDate: [^\r]*"))).toLatin1();
}

bool HttpsClient::waitForClose(int timeoutMs)
{
    return waitFor(timeoutMs, [this] { return socket.state() == QAbstractSocket::UnconnectedState; });
}

bool HttpsClient::waitFor(int timeoutMs, const std::function<bool()>& done)
{
    QDeadlineTimer deadline(timeoutMs);
    // done is checked before the deadline, so a condition that already holds succeeds even with no
    // time left.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        socket.waitForReadyRead(2);
        received += socket.readAll();
    }
    return true;
}

// Length of the first complete answer in `received`, or 0.
int HttpsClient::answerLength() const
{
    const int headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return 0;
    // Lowercased so header names match whatever case the server writes them in.
    const QByteArray head = received.left(headEnd + 2).toLower();
    const int bodyStart = headEnd + 4;
    if (head.contains("\r\ntransfer-encoding: chunked\r\n")) {
        for (int pos = bodyStart;;) {
            const int lineEnd = received.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return 0;
            const int size = received.mid(pos, lineEnd - pos).toInt(nullptr, 16);
            // For example, a size line "5" at pos needs its CRLF, 5 data bytes and 2 more. A size
            // 0 chunk ends with its own line and the blank line after it.
            const int next = lineEnd + 2 + size + 2;
            if (received.size() < next)
                return 0;
            if (size == 0)
                return next;
            pos = next;
        }
    }
    const QRegularExpressionMatch length =
        QRegularExpression(QStringLiteral("\r\ncontent-length: (\\d+)\r\n")).match(QString::fromLatin1(head));
    // Neither chunked nor with a length means the answer is taken to end at the blank line.
    const int bodyLength = length.hasMatch() ? length.captured(1).toInt() : 0;
    return received.size() >= bodyStart + bodyLength ? bodyStart + bodyLength : 0;
}

RawTlsClient::RawTlsClient(quint16 port)
    : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    , context(SSL_CTX_new(TLS_client_method()))
    , tls(SSL_new(context))
{
    const timeval patience{30, 0};
    // After 30 silent seconds a blocking SSL_read fails, so read() returns empty.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL_set_fd(tls, fd);
    // False when either the TCP connect or the TLS handshake fails. write() and read() then do
    // nothing.
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SSL_connect(tls) == 1;
}

RawTlsClient::~RawTlsClient()
{
    SSL_free(tls);
    SSL_CTX_free(context);
    close(fd);
}

bool RawTlsClient::write(const QByteArray& data)
{
    return connected && SSL_write(tls, data.constData(), data.size()) == data.size();
}

QByteArray RawTlsClient::read()
{
    char buffer[16384];
    // At most 16384 bytes per call, so one call may return only part of what was sent. Closing, an
    // error or the timeout all give empty.
    const int got = connected ? SSL_read(tls, buffer, sizeof buffer) : 0;
    return got > 0 ? QByteArray(buffer, got) : QByteArray();
}

} // namespace VelTest
