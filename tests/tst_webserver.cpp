/*
 * Runs the embedded HTTPS server (the mg_* API) on a loopback port inside the test process, polled
 * every millisecond by a QTimer on the test thread. A static handler echoes, parks or holds
 * requests and declines the rest to the server's file service, which serves a temporary document
 * root. Most tests talk to the server through VelTest::HttpsClient over real TLS connections.
 * Others feed WebServer's path normaliser, query-variable finder, RequestHead and ChunkedBody
 * parsers directly, both whole and byte by byte. The handler and the tests share the static
 * counters parked and closedParked and the flag releaseHeld. Tests compare those counters against
 * values they recorded before acting, and scope guards put back options a test changes.
 */
#include "httpsclient.h"
#include "testsupport.h"

#include "requesthead.h"
#include "requesttarget.h"
#include "webserver.h"

#include <QDir>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The embedded server on its own, with a handler of the test's: request
// targets, method text, parked requests, file service, answer framing, the
// limits on what clients send, and who the client is.
class TestWebServer : public QObject
{
    Q_OBJECT

    mg_server* server = nullptr;
    // Its timeout calls mg_poll_server, so the server only makes progress while the test thread
    // runs its event loop.
    QTimer poller;
    // The port the kernel picked for the listener, read back after binding to port 0.
    quint16 port = 0;
    // Holds the served folder www and a secret.txt outside it, which must never be served.
    QTemporaryDir root;
    // Counts the requests the handler left open with MG_MORE, both "/park" and "/hold".
    static int parked;
    // Counts the closes of connections still parked when their client went.
    static int closedParked;
    // When set, the next poll of a held connection answers "held".
    static bool releaseHeld;

    // Parks "/park" until the client goes and "/hold" until releaseHeld;
    // answers "/echo..." with the method and path it saw, "/body" with the
    // method and the body, and "/whoami" with the client's user and the port
    // it came to; declines everything else, which goes to the file service.
    static int handler(mg_connection* conn, mg_event ev)
    {
        // Every parked request sets connection_param, so a close with it still set counts as a
        // parked request's client going. Clearing it keeps a close from counting twice.
        if (ev == MG_CLOSE && conn->connection_param) {
            conn->connection_param = nullptr;
            ++closedParked;
        }
        // A held request is answered only on a poll after releaseHeld turns true. Clearing its
        // marker first keeps its later close out of closedParked.
        if (ev == MG_POLL && conn->connection_param == &releaseHeld && releaseHeld) {
            conn->connection_param = nullptr;
            mg_printf_data(conn, "held");
            return MG_TRUE;
        }
        // Every client passes authorisation here, so each request reaches the MG_REQUEST branch.
        if (ev == MG_AUTH)
            return MG_TRUE;
        if (ev != MG_REQUEST)
            return MG_FALSE;
        const QByteArray uri(conn->uri);
        if (uri == "/park" || uri == "/hold") {
            // "/park" marks itself with its own connection and "/hold" with the address of
            // releaseHeld, so the poll branch above can tell which one to release.
            conn->connection_param = uri == "/park" ? static_cast<void*>(conn) : &releaseHeld;
            ++parked;
            return MG_MORE;
        }
        if (uri == "/body") {
            // The body is printed through %.*s with content_len, so no byte past the body is read.
            mg_printf_data(conn, "%s %.*s", conn->request_method, int(conn->content_len), conn->content);
            return MG_TRUE;
        }
        if (uri == "/whoami") {
            mg_printf_data(conn, "%ld %d", conn->peer_uid, conn->local_port);
            return MG_TRUE;
        }
        // MG_FALSE hands the request on, so anything but the paths above reaches the file service.
        if (!uri.startsWith("/echo"))
            return MG_FALSE;
        mg_printf_data(conn, "%s %s", conn->request_method, conn->uri);
        return MG_TRUE;
    }

    // Feeds `bytes` in pieces of `piece` bytes, as network reads split them;
    // returns how many the follower took.
    template <typename Follower, typename... Rest>
    static int feedInPieces(Follower& follower, const QByteArray& bytes, int piece, Rest... rest)
    {
        int taken = 0;
        for (int at = 0; at < bytes.size(); at += piece)
            taken += int(follower.feed(bytes.constData() + at, size_t(qMin(piece, bytes.size() - at)), rest...));
        return taken;
    }

    // "/hold", then `count` echo requests of 1 KiB each, with "/park" before
    // the one at `parkAt`.
    static QByteArray heldBacklog(int count, int parkAt = -1)
    {
        // Reset first, so "/hold" parks until the test sets the flag.
        releaseHeld = false;
        // The padding header makes each echo request about 1 KiB, so count roughly equals the KiB
        // sent after "/hold".
        const QByteArray padding = "X-Padding: " + QByteArray(1024, 'p') + "\r\n";
        QByteArray requests = VelTest::HttpsClient::get("/hold");
        for (int i = 0; i < count; ++i) {
            // With the default parkAt of -1, no index matches and no "/park" is sent.
            if (i == parkAt)
                requests += VelTest::HttpsClient::get("/park");
            requests += VelTest::HttpsClient::get("/echo/" + QByteArray::number(i), padding);
        }
        return requests;
    }

    // The backlog waits, open, behind "/hold"; once released, the first
    // `echoes` of it are answered in order.
    static void releaseAndExpectBacklog(VelTest::HttpsClient& client, int echoes)
    {
        // The connection must stay open without any answer for 300 ms while "/hold" is held.
        QVERIFY(!client.waitForClose(300));
        releaseHeld = true;
        // After the release, "held" comes back as one chunk of size 4.
        QVERIFY(client.exchange(QByteArray()).endsWith("\r\n4\r\nheld\r\n0\r\n\r\n"));
        for (int i = 0; i < echoes; ++i) {
            const QByteArray answer = client.exchange(QByteArray());
            // Each echo is answered in the order sent, its chunk ending in "GET /echo/<i>".
            QVERIFY2(answer.endsWith("GET /echo/" + QByteArray::number(i) + "\r\n0\r\n\r\n"), answer.constData());
        }
    }

    const char* configure(const char* option, const QString& value)
    {
        // Returns mg_set_option's error text, or null when the option was accepted.
        return mg_set_option(server, option, value.toUtf8().constData());
    }

private slots:
    void initTestCase()
    {
        server = mg_create_server(nullptr, handler);
        // Listening is refused while no certificate is set, and so is PEM text that holds no
        // certificate and key.
        QCOMPARE(configure("listening_port", "127.0.0.1:0"), "no ssl_certificate: the server speaks HTTPS only");
        QCOMPARE(configure("ssl_certificate_pem", "-----BEGIN CERTIFICATE-----\n"),
                 "cannot load certificate and key from the given PEM text");
        QVERIFY(configure("ssl_certificate", VelTest::listenerIdentity()) == nullptr);
        // Port 0 lets the kernel choose a free port; getsockname below reads it back.
        QVERIFY(configure("listening_port", "127.0.0.1:0") == nullptr);
        // The 400 ms idle timeout is the deadline that the trickling, keep-alive and parked tests
        // measure against.
        QVERIFY(configure("idle_timeout_ms", "400") == nullptr);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(mg_get_listening_socket(server), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);

        // .private sits inside the served folder so that the hiding pattern has something to hide.
        QVERIFY(QDir(root.path()).mkpath("www/panel"));
        QVERIFY(QDir(root.path()).mkpath("www/.private"));
        const QList<QPair<QString, QByteArray>> files = {
            {"www/index.html", "<p>root</p>"}, {"www/panel/index.html", "<p>panel</p>"},
            {"www/app.js", "var a;"}, {"www/.private/key.txt", "hidden"}, {"secret.txt", "outside"}};
        for (const auto& file : files)
            QVERIFY(VelTest::writeFile(root.path() + "/" + file.first, file.second));
        // The root path itself has a dot-dot segment; the files tests expect www to be served
        // through it.
        configure("document_root", root.path() + "/www/../www");
        configure("hide_files_patterns", "**/.private/**|/nothing");

        // A zero timeout keeps each poll from blocking the test thread that drives the clients.
        connect(&poller, &QTimer::timeout, this, [this] { mg_poll_server(server, 0); });
        poller.start(1);
    }

    void cleanupTestCase()
    {
        poller.stop();
        // mg_destroy_server also nulls the pointer, which is checked next.
        mg_destroy_server(&server);
        QVERIFY(!server);
    }

    // Percent escapes, %2f included, are decoded before dot segments are resolved.
    // "/a%2f..%2f..%2fb" becomes "/a/../../b" and then "/b". Climbing above the root stops at it.
    // A decoded NUL cuts the path, and malformed escapes stay as they are.
    void normalisePath_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("plain") << QByteArray("/api/v1/version") << QByteArray("/api/v1/version");
        QTest::newRow("root") << QByteArray("/") << QByteArray("/");
        QTest::newRow("dot in a name") << QByteArray("/.well-known/a..b/") << QByteArray("/.well-known/a..b/");
        QTest::newRow("ends in dot") << QByteArray("/a/.") << QByteArray("/a/");
        QTest::newRow("trailing slash kept") << QByteArray("/api/v1/tasks/") << QByteArray("/api/v1/tasks/");
        QTest::newRow("duplicate slashes") << QByteArray("//api///v1//x") << QByteArray("/api/v1/x");
        QTest::newRow("dot segments") << QByteArray("/a/./b/../c") << QByteArray("/a/c");
        QTest::newRow("cannot climb") << QByteArray("/../../etc/passwd") << QByteArray("/etc/passwd");
        QTest::newRow("encoded dots") << QByteArray("/%2e%2E/secret") << QByteArray("/secret");
        QTest::newRow("encoded slash") << QByteArray("/a%2f..%2f..%2fb") << QByteArray("/b");
        QTest::newRow("ends in dot-dot") << QByteArray("/a/b/..") << QByteArray("/a/");
        QTest::newRow("cut at NUL") << QByteArray("/tasks/ab%00cd") << QByteArray("/tasks/ab");
        QTest::newRow("malformed escape") << QByteArray("/a%zz%4") << QByteArray("/a%zz%4");
        QTest::newRow("no slash") << QByteArray("x") << QByteArray("x");
    }

    void normalisePath()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, path);
        QCOMPARE(QByteArray::fromStdString(WebServer::normalisePath(raw.constData(), size_t(raw.size()))), path);
    }

    // The name matches in any letter case but only as a whole name followed by '='. The value is
    // decoded, with '+' as a blank, and the first match wins. "taskId" without '=' is not found,
    // while "taskId=" is found with an empty value.
    void findVariable_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("decoded") << QByteArray("x=1&taskId=a+b%2Fc") << true << QByteArray("a b/c");
        QTest::newRow("any letter case") << QByteArray("TASKID=v") << true << QByteArray("v");
        QTest::newRow("first wins") << QByteArray("taskId=1&taskId=2") << true << QByteArray("1");
        QTest::newRow("empty value") << QByteArray("taskId=") << true << QByteArray();
        QTest::newRow("name only") << QByteArray("taskId&taskIdx=1") << false << QByteArray();
        QTest::newRow("longer name") << QByteArray("mytaskId=1") << false << QByteArray();
    }

    void findVariable()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, found);
        QFETCH(QByteArray, value);
        std::string result;
        QCOMPARE(WebServer::findVariable(data.constData(), size_t(data.size()), "taskId", &result), found);
        QCOMPARE(QByteArray::fromStdString(result), value);
    }

    // A lower-case method and the methods of pipelined requests arrive as sent.
    void methodTextOfPipelinedRequests()
    {
        VelTest::HttpsClient client(port);
        QVERIFY(client.isEncrypted());
        // Two requests go out in one write and a third with the exchange. Each answer's chunk size
        // b (11) is the length of the method and path, such as "get /echo/a".
        client.send("get /echo/a HTTP/1.1\r\nHost: x\r\n\r\nPuT /echo/b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
        const QByteArray first = client.exchange("FOO /echo/c HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY2(first.endsWith("\r\nb\r\nget /echo/a\r\n0\r\n\r\n"), first.constData());
        const QByteArray second = client.exchange(QByteArray());
        QVERIFY2(second.endsWith("\r\nb\r\nPuT /echo/b\r\n0\r\n\r\n"), second.constData());
        const QByteArray third = client.exchange(QByteArray());
        QVERIFY2(third.endsWith("\r\nb\r\nFOO /echo/c\r\n0\r\n\r\n"), third.constData());
    }

    // The server writes each answer's head itself: framing and keep-alive
    // follow the request's version, method and Connection header.
    void answerHeads_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closes");
        const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
        const QByteArray body = "\r\n9\r\nGET /echo\r\n0\r\n\r\n";
        QTest::newRow("keep-alive") << QByteArray("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")
                                    << "HTTP/1.1 200 OK\r\n" + chunked + body << false;
        QTest::newRow("close asked") << QByteArray("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n")
                                     << "HTTP/1.1 200 OK\r\n" + chunked + "Connection: close\r\n" + body << true;
        QTest::newRow("head") << QByteArray("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n")
                              << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << false;
        QTest::newRow("head refused") << QByteArray("HEAD /echo HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n")
                                      << QByteArray("HTTP/1.1 417 Expectation Failed\r\nAccess-Control-Allow-Origin: *\r\n"
                                                    "Connection: close\r\n\r\n")
                                      << true;
        QTest::newRow("HTTP/1.0") << QByteArray("GET /echo HTTP/1.0\r\n\r\n") << QByteArray("HTTP/1.0 200 OK\r\n\r\n")
                                  << true;
        // A streamed body's length is unknown: no Content-Length, the close ends it.
        QTest::newRow("HTTP/1.0 keep-alive asked")
            << QByteArray("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << true;
    }

    void answerHeads()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closes);
        VelTest::HttpsClient client(port);
        // Where the connection stays open, a second request must still be answered on it.
        QCOMPARE(client.exchange(request), answer);
        if (closes)
            QVERIFY(client.waitForClose(3000));
        else
            QVERIFY(client.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    // "<p>panel</p>" is 12 bytes, matching the Content-Length, and "404 Not Found" is 13.
    // "/x/../panel/" resolves to the panel folder's index, and hidden, climbing or
    // encoded-climbing targets all get 404.
    void files_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("folder index") << QByteArray("/x/../panel/")
                                      << QByteArray("200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n<p>panel</p>");
        QTest::newRow("folder without slash") << QByteArray("/panel") << QByteArray("<p>panel</p>");
        QTest::newRow("script") << QByteArray("/app.js") << QByteArray("application/javascript");
        QTest::newRow("missing") << QByteArray("/none.html")
                                 << QByteArray("404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found");
        QTest::newRow("hidden") << QByteArray("/.private/key.txt") << QByteArray("404 Not Found");
        QTest::newRow("above the root") << QByteArray("/../secret.txt") << QByteArray("404 Not Found");
        QTest::newRow("encoded climb") << QByteArray("/%2e%2e/%2e%2e/secret.txt") << QByteArray("404 Not Found");
    }

    void files()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, answer);
        VelTest::HttpsClient client(port);
        const QByteArray received = client.exchange(VelTest::HttpsClient::get(target));
        QVERIFY2(received.contains(answer), received.constData());
    }

    // Each answer is framed by its own rules, whatever framing the request
    // body came in, and the request after it on the connection is read right.
    void answersToChunkedRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        // The body arrives as the chunks "a=1" and "&b". The handler's answer chunk a (10) is the
        // length of "POST /echo", and the server's own 404 is framed by Content-Length instead.
        const QByteArray body = "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n2\r\n&b\r\n0\r\n\r\n";
        QTest::newRow("the handler's answer")
            << "POST /echo HTTP/1.1\r\nHost: x\r\n" + body
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nPOST /echo\r\n0\r\n\r\n");
        QTest::newRow("the server's own answer")
            << "PUT /missing.html HTTP/1.1\r\nHost: x\r\n" + body
            << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found");
    }

    void answersToChunkedRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        VelTest::HttpsClient client(port);
        // A request right behind the chunked one must be read from the right byte, answered with a
        // chunk of size e (14) for "GET /echo/next".
        client.send(request + VelTest::HttpsClient::get("/echo/next"));
        QCOMPARE(client.exchange(QByteArray()), answer);
        QCOMPARE(client.exchange(QByteArray()),
                 QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\nGET /echo/next\r\n0\r\n\r\n"));
    }

    void requestHead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("refusal");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("left"); // bytes after the head, not taken

        using Head = WebServer::RequestHead;
        // The request line "GET / HTTP/1.1\r\n" is 16 bytes. pad is maxBytes - 18 bytes, so line +
        // pad is two short of the limit, and "X\r\n" in the header row then goes one past it.
        const int limit = int(Head::maxBytes);
        const QByteArray line = "GET / HTTP/1.1\r\n";
        const QByteArray pad = "X: " + QByteArray(limit - line.size() - 7, 'p') + "\r\n";
        // The head stops at its empty line, leaving the 4 body bytes untaken; the method keeps its
        // letter case.
        QTest::newRow("head, then body") << QByteArray("post /a HTTP/1.1\r\nHost: x\r\n\r\nbody") << int(Head::Complete)
                                         << 0 << QByteArray("post") << 4;
        QTest::newRow("line feeds alone") << QByteArray("GET / HTTP/1.0\nA: b\n\n") << int(Head::Complete) << 0
                                          << QByteArray("GET") << 0;
        QTest::newRow("empty lines before") << QByteArray("\r\n\nGET / HTTP/1.0\r\n\r\n") << int(Head::Complete) << 0
                                            << QByteArray("GET") << 0;
        // The head is refused at the lone CR, and one byte is left untaken.
        QTest::newRow("a lone CR") << QByteArray("GET / HTTP/1.1\r\nA: b\r\r\n") << int(Head::Refused) << 400
                                   << QByteArray("GET") << 1;
        const QByteArray withHost = line + "Host: x\r\n";
        // withHost is 25 bytes and the header is maxBytes - 27, so with the final CRLF the head is
        // exactly maxBytes long.
        QTest::newRow("at the limit") << withHost + "X: " + QByteArray(limit - withHost.size() - 7, 'p') + "\r\n\r\n"
                                      << int(Head::Complete) << 0
                                      << QByteArray("GET") << 0;
        QTest::newRow("over it in a header") << line + pad + "X\r\n" << int(Head::Refused) << 431 << QByteArray("GET")
                                             << 0;
        // The line is maxBytes + 5 bytes and 4 are left, so the refusal comes one byte past the
        // limit. No method is reported because the line never completed.
        QTest::newRow("over it in the request line") << "GET /" + QByteArray(limit, 'a') << int(Head::Refused) << 414
                                                     << QByteArray() << 4;
        QTest::newRow("version in lower case") << QByteArray("GET / http/1.1\r\n\r\n") << int(Head::Refused) << 400
                                               << QByteArray("GET") << 2;
        QTest::newRow("version longer") << QByteArray("GET / HTTP/1.10\r\n") << int(Head::Refused) << 400
                                        << QByteArray("GET") << 0;
    }

    // Network reads split a head anywhere: byte by byte it reads the same.
    void requestHead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, state);
        QFETCH(int, refusal);
        QFETCH(QByteArray, method);
        QFETCH(int, left);
        // Each row is fed once whole and once a byte at a time, and both must end alike.
        for (const int piece : {bytes.size(), 1}) {
            WebServer::RequestHead head;
            const int taken = feedInPieces(head, bytes, piece);
            QCOMPARE(int(head.state()), state);
            QCOMPARE(head.refusal(), refusal);
            QCOMPARE(QByteArray::fromStdString(head.method()), method);
            QCOMPARE(bytes.size() - taken, left);
        }
    }

    void chunkedBody_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("state");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("left"); // bytes after the body, not taken

        using Body = WebServer::ChunkedBody;
        // Sizes are hexadecimal, so "10" announces 16 bytes. An extension after ';', a bare LF and
        // a trailer line are accepted, and "next" after the body is left untaken.
        QTest::newRow("chunks, extension, trailer") << QByteArray("3\r\nabc\r\n10;x=y\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\nnext")
                                                     << int(Body::Done) << QByteArray("abc0123456789abcdef") << 4;
        // ff announces 255 bytes and only 3 are present, so the body still waits for data.
        QTest::newRow("waiting for data") << QByteArray("ff\r\nabc") << int(Body::Data) << QByteArray("abc") << 0;
        // maxLineBytes - 1 zeros and a 1 make a size line exactly maxLineBytes long, announcing
        // one byte. After "x", the body waits for the chunk's line end.
        QTest::newRow("size line at the limit") << QByteArray(int(Body::maxLineBytes) - 1, '0') + "1\r\nx"
                                                << int(Body::DataEnd) << QByteArray("x") << 0;
        QTest::newRow("size line over it") << QByteArray(int(Body::maxLineBytes) + 1, '0') << int(Body::Refused)
                                           << QByteArray() << 0;
        // 0x10001, that is 65537 bytes, is refused on its size line alone.
        QTest::newRow("size over the body limit") << QByteArray("10001\r\n") << int(Body::Refused) << QByteArray() << 0;
        // One byte is taken as data; where the line end should follow, "b" is refused.
        QTest::newRow("data longer than its size") << QByteArray("1\r\nab\r\n") << int(Body::Refused) << QByteArray("a")
                                                   << 0;
    }

    // Byte by byte or whole, a chunked body reads the same.
    void chunkedBody()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, state);
        QFETCH(QByteArray, data);
        QFETCH(int, left);
        for (const int piece : {bytes.size(), 1}) {
            WebServer::ChunkedBody body;
            std::string taken;
            const int used = feedInPieces(body, bytes, piece, &taken);
            QCOMPARE(int(body.state()), state);
            QCOMPARE(QByteArray::fromStdString(taken), data);
            QCOMPARE(bytes.size() - used, left);
        }
    }

    // A request is framed as RFC 9112 says: its body, announced for any
    // method, is read before the next request, and the connection goes on.
    void framing_data()
    {
        // Each body holds a complete request, and it must be taken as body rather than answered.
        // bodyAnswer frames an echoed body as one chunk with a hexadecimal size.
        QTest::addColumn<QByteArray>("requests");
        QTest::addColumn<QByteArray>("answers");
        const QByteArray host = "Host: x\r\n";
        const QByteArray next = "GET /echo/next HTTP/1.1\r\n" + host + "\r\n";
        const QByteArray nextAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\nGET /echo/next\r\n0\r\n\r\n";
        const QByteArray smuggled = "GET /echo/smuggled HTTP/1.1\r\n\r\n";
        const QByteArray length = "Content-Length: " + QByteArray::number(smuggled.size()) + "\r\n";
        const auto bodyAnswer = [](const QByteArray& text) {
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(text.size(), 16) + "\r\n"
                + text + "\r\n0\r\n\r\n";
        };
        QTest::newRow("GET with a body") << "GET /body HTTP/1.1\r\n" + host + length + "\r\n" + smuggled + next
                                         << bodyAnswer("GET " + smuggled) + nextAnswer;
        QTest::newRow("HEAD with a body") << "HEAD /body HTTP/1.1\r\n" + host + length + "\r\n" + smuggled + next
                                          << "HTTP/1.1 200 OK\r\n\r\n" + nextAnswer;
        QTest::newRow("unknown method, chunked") << "FOO /body HTTP/1.1\r\n" + host
                + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(smuggled.size(), 16) + "\r\n" + smuggled
                + "\r\n0\r\n\r\n" + next
                                                 << bodyAnswer("FOO " + smuggled) + nextAnswer;
        // Two Content-Length headers differing only in case but with one value count as one
        // length.
        QTest::newRow("one length twice") << "PUT /body HTTP/1.1\r\n" + host + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab"
                + next << bodyAnswer("PUT ab") + nextAnswer;
        QTest::newRow("empty line first") << "\r\n" + next << nextAnswer;
        // An absolute-form target reaches the handler as its path alone, without scheme, authority
        // or query.
        QTest::newRow("absolute form") << "GET https://127.0.0.1:1/echo/next?q=1 HTTP/1.1\r\n" + host + "\r\n"
                                       << nextAnswer;
        QTest::newRow("HEAD declined") << "HEAD /none.html HTTP/1.1\r\n" + host + "\r\n" + next
                                       << "HTTP/1.1 404 Not Found\r\n\r\n" + nextAnswer;
        // OPTIONS with "*" is declined to the file service, which answers 404 with a body. The
        // same form is refused under GET.
        QTest::newRow("asterisk form, OPTIONS") << "OPTIONS * HTTP/1.1\r\n" + host + "\r\n" + next
                                                << "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found"
                + nextAnswer;
        QTest::newRow("NUL escaped in the query") << "GET /echo/next?a=%00 HTTP/1.1\r\n" + host + "\r\n" << nextAnswer;
        // The interim 100 Continue precedes the real answer.
        QTest::newRow("100-continue") << "POST /body HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 1\r\n\r\nz"
                + next << "HTTP/1.1 100 Continue\r\n\r\n" + bodyAnswer("POST z") + nextAnswer;
    }

    void framing()
    {
        QFETCH(QByteArray, requests);
        QFETCH(QByteArray, answers);
        VelTest::HttpsClient client(port);
        client.send(requests);
        QByteArray received;
        // Reads answers until the expected length is reached or a read comes back empty, so
        // missing answers fail the comparison instead of hanging.
        for (QByteArray answer; received.size() < answers.size() && !(answer = client.exchange(QByteArray())).isEmpty();)
            received += answer;
        QCOMPARE(received, answers);
        // The connection must still be usable after all the answers.
        QVERIFY(client.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    // Refused before any handler sees them, in a form a web page can read;
    // the connection ends with the refusal.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        // longText has maxBytes bytes, so any request line or header line holding it goes past the
        // limit.
        const QByteArray longText(int(WebServer::RequestHead::maxBytes), 'a');
        const QByteArray tooLarge = "431 Request Header Fields Too Large";
        QTest::newRow("request line over the limit") << "GET /" + longText + " HTTP/1.1\r\n\r\n"
                                                     << QByteArray("414 URI Too Long");
        QTest::newRow("header line over the limit") << "GET /echo HTTP/1.1\r\nX-Long: " + longText + "\r\n\r\n"
                                                    << tooLarge;
        QByteArray many = "GET /echo HTTP/1.1\r\n";
        // Each header is short, but lines are added until the head passes maxBytes, so only their
        // sum is over the limit.
        for (int i = 0; many.size() <= longText.size(); ++i)
            many += "X-" + QByteArray::number(i) + ": " + QByteArray(40, 'b') + "\r\n";
        QTest::newRow("headers over the limit together") << many + "\r\n" << tooLarge;
        const QByteArray badRequest = "400 Bad Request";
        QTest::newRow("HTTP/0.9") << QByteArray("GET /echo HTTP/0.9\r\n\r\n") << badRequest;
        QTest::newRow("HTTP/1.2") << QByteArray("GET /echo HTTP/1.2\r\nHost: x\r\n\r\n") << badRequest;
        QTest::newRow("HTTP/2.0") << QByteArray("GET /echo HTTP/2.0\r\nHost: x\r\n\r\n") << badRequest;
        QTest::newRow("no version") << QByteArray("GET /echo\r\n\r\n") << badRequest;
        // These the HTTP parser finds itself.
        QTest::newRow("header without colon") << QByteArray("GET /echo HTTP/1.1\r\nno colon\r\n\r\n") << badRequest;
        QTest::newRow("body over the limit")
            << "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + QByteArray(70000, 'a')
            << QByteArray("413 Payload Too Large");
        QTest::newRow("chunk-size line over the limit, GET")
            << "GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(2000, '1') << badRequest;
        // The size 11170 is hexadecimal for 70000, the same body as the Content-Length row above,
        // sent in one chunk.
        QTest::newRow("chunked body over the limit")
            << "PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + QByteArray(70000, 'a')
                + "\r\n0\r\n\r\n"
            << QByteArray("413 Payload Too Large");
        const QByteArray get = "GET /echo HTTP/1.1\r\nHost: x\r\n";
        QTest::newRow("two lengths") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                     << badRequest;
        QTest::newRow("length and chunked") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                                                          "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                            << badRequest;
        QTest::newRow("length not a number") << get + "Content-Length: +1\r\n\r\nx" << badRequest;
        QTest::newRow("blank before the colon") << get + "X-A : b\r\n\r\n" << badRequest;
        QTest::newRow("NUL in a value") << get + "X-A: b" + '\0' + "c\r\n\r\n" << badRequest;
        QTest::newRow("empty name") << get + ": b\r\n\r\n" << badRequest;
        QTest::newRow("folded line") << get + "X-A: b\r\n c\r\n\r\n" << badRequest;
        QTest::newRow("lone CR") << get + "X-A: b\rc\r\n\r\n" << badRequest;
        QTest::newRow("no Host") << QByteArray("GET /echo HTTP/1.1\r\n\r\n") << badRequest;
        QTest::newRow("two Hosts") << get + "Host: y\r\n\r\n" << badRequest;
        QTest::newRow("two Hosts, HTTP/1.0") << QByteArray("GET /echo HTTP/1.0\r\nHost: x\r\nHost: x\r\n\r\n") << badRequest;
        QTest::newRow("chunked in HTTP/1.0")
            << QByteArray("POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << badRequest;
        QTest::newRow("last coding not chunked") << get + "Transfer-Encoding: chunked, gzip\r\n\r\n" << badRequest;
        // A coding before chunked gets 501, while chunked not being last gets 400 above.
        QTest::newRow("other coding") << get + "Transfer-Encoding: gzip, chunked\r\n\r\n"
                                      << QByteArray("501 Not Implemented");
        QTest::newRow("other expectation") << get + "Expect: 200-ok\r\n\r\n" << QByteArray("417 Expectation Failed");
        QTest::newRow("two expectations") << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n"
                                                        "Expect: 100-continue\r\nContent-Length: 1\r\n\r\nz")
                                          << QByteArray("417 Expectation Failed");
        QTest::newRow("chunked twice") << get + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" << badRequest;
        QTest::newRow("NUL escaped in the path") << QByteArray("GET /index.html%00.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                                                 << badRequest;
        QTest::newRow("authority form") << QByteArray("GET 127.0.0.1:17210 HTTP/1.1\r\nHost: x\r\n\r\n") << badRequest;
        QTest::newRow("asterisk form") << QByteArray("GET * HTTP/1.1\r\nHost: x\r\n\r\n") << badRequest;
        // A chunk size must be bare hexadecimal digits: a sign, blanks, a 0x prefix, a negative
        // zero or an empty size are all refused.
        for (const char* size : {"+5", " 5", "5 ", "0x5", "-0", ""})
            QTest::addRow("chunk size \"%s\"", size) << get + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\nhello\r\n0\r\n\r\n"
                                                     << badRequest;
    }

    void refusals()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        VelTest::HttpsClient client(port);
        // Every refusal has the same form: the status line, a CORS header, a Content-Length equal
        // to the status text's length, Connection: close, and the status text as the body.
        QCOMPARE(client.exchange(request), "HTTP/1.1 " + status + "\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: "
                                               + QByteArray::number(status.size()) + "\r\nConnection: close\r\n\r\n" + status);
        QVERIFY(client.waitForClose(3000));
    }

    void headAtTheLimitIsServed()
    {
        const QByteArray line = "GET /echo HTTP/1.1\r\nHost: x\r\n";
        // The line with Host is 29 bytes and the header maxBytes - 31, so with the final CRLF the
        // head is exactly maxBytes long and is still served.
        const QByteArray header = "X: " + QByteArray(int(WebServer::RequestHead::maxBytes) - line.size() - 7, 'p') + "\r\n";
        VelTest::HttpsClient client(port);
        QVERIFY(client.exchange(line + header + "\r\n").endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    // A client that sends without end is cut off; other clients are answered meanwhile.
    void endlessSendersAreCut_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("endless header line") << QByteArray("GET /echo HTTP/1.1\r\nX-Endless: ");
        QTest::newRow("endless chunked body")
            << QByteArray("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    }

    void endlessSendersAreCut()
    {
        QFETCH(QByteArray, start);
        VelTest::HttpsClient endless(port);
        endless.send(start);
        const QByteArray piece(16 * 1024, 'a');
        // Sends up to 64 pieces of 16 KiB, that is 1 MiB, checking for a close for 5 ms between
        // pieces, and stops once the server cuts the client off.
        for (int pieces = 0; pieces < 64 && !endless.waitForClose(5); ++pieces)
            endless.send(piece);
        QVERIFY(endless.waitForClose(3000));
        VelTest::HttpsClient other(port);
        // A fresh client is answered afterwards, so cutting one client leaves the server serving.
        QVERIFY(other.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    // Requests behind one that waits for its answer are not read meanwhile,
    // however many come: each is answered in its turn.
    void pipelinedRequestsWaitTheirTurn()
    {
        // Far more than the input may buffer.
        const int count = 200;
        VelTest::HttpsClient client(port);
        // The 200 requests of about 1 KiB each all sit behind "/hold" until it is released.
        client.send(heldBacklog(count));
        releaseAndExpectBacklog(client, count);
    }

    // A backlog that filled the input pauses reading only while it is that
    // large: a request parked behind it still sees its client go.
    void parkedBehindABacklogSeesItsClientGo()
    {
        const int parkedBefore = parked;
        const int closedBefore = closedParked;
        // About 65 KiB before the parked request and 33 KiB after it: more
        // than the input takes in all, less than it takes after it.
        {
            VelTest::HttpsClient client(port);
            // "/park" follows the 60th echo. The 60 answers ahead of it come back and then "/park"
            // stays open. Leaving the block closes the client, which must then count as one parked
            // close.
            client.send(heldBacklog(90, 60));
            releaseAndExpectBacklog(client, 60);
            QTRY_COMPARE(parked, parkedBefore + 2); // "/hold" and "/park"
        }
        QTRY_COMPARE(closedParked, closedBefore + 1);
    }

    // A request has as long as the idle timeout to arrive whole, however
    // steadily its bytes trickle in.
    void tricklingRequestIsCut()
    {
        VelTest::HttpsClient slow(port);
        slow.send("GET /echo HTTP/1.1\r\n");
        bool closed = false;
        // Each byte arrives within 100 ms, inside the 400 ms idle timeout. A close therefore shows
        // a deadline for the whole request, not one reset by each byte.
        for (int bytes = 0; bytes < 100 && !closed; ++bytes) {
            slow.send("X");
            closed = slow.waitForClose(100);
        }
        QVERIFY(closed);
    }

    void connectionsOverTheCapAreClosed()
    {
        // Connections left over from earlier tests would otherwise count against the cap of 2.
        QTRY_VERIFY(mg_is_idle(server));
        // Silence alone must not end the connections the cap counts.
        configure("idle_timeout_ms", "60000");
        configure("max_connections", "2");
        const auto restore = qScopeGuard([this] {
            configure("idle_timeout_ms", "400");
            configure("max_connections", "128");
        });
        QScopedPointer<VelTest::HttpsClient> first(new VelTest::HttpsClient(port));
        VelTest::HttpsClient second(port);
        QVERIFY(first->isEncrypted() && second.isEncrypted());
        QVERIFY(!mg_is_idle(server));
        VelTest::HttpsClient newest(port);
        // The third connection does not even complete its TLS handshake.
        QVERIFY(!newest.isEncrypted());
        first.reset();
        // Once the first connection is gone, a new connection gets its place. QTRY repeats the
        // attempt until the server has seen the close.
        QTRY_VERIFY(VelTest::HttpsClient(port).isEncrypted());
        QVERIFY(second.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    void clientUserAndPort()
    {
        VelTest::HttpsClient client(port);
        // The client runs in this process, so the server must report this process's effective uid
        // and the listening port.
        QCOMPARE(VelTest::HttpAnswer::fromRaw(client.exchange(VelTest::HttpsClient::get("/whoami"))).body,
                 QByteArray::number(geteuid()) + " " + QByteArray::number(port));
    }

    // A parked request waits as long as the handler takes, idle timeout or
    // not, and ends when its client goes.
    void parkedRequestReleasedOnClose()
    {
        const int closedBefore = closedParked;
        const int parkedBefore = parked;
        {
            VelTest::HttpsClient client(port);
            client.send(VelTest::HttpsClient::get("/park"));
            QTRY_COMPARE(parked, parkedBefore + 1);
            // The parked request stays open well past the idle timeout while its client is
            // connected.
            QVERIFY(!client.waitForClose(1200)); // three idle timeouts
        }
        QTRY_COMPARE(closedParked, closedBefore + 1);

        VelTest::HttpsClient next(port);
        QVERIFY(next.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

    // Every kind of silent client is closed by its deadline, and the server
    // lives on; a handshaken one waits for its first request longer.
    void silentClientsAreClosed()
    {
        // first_request_timeout_ms is lowered for this test and restored to 300000 by the guard.
        configure("first_request_timeout_ms", "3000");
        const auto restore = qScopeGuard([this] { configure("first_request_timeout_ms", "300000"); });
        QTcpSocket noHandshake;
        QTcpSocket halfHandshake;
        for (QTcpSocket* socket : {&noHandshake, &halfHandshake}) {
            socket->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(socket->waitForConnected(3000));
        }
        // The start of a TLS record with a ClientHello that never ends.
        halfHandshake.write(QByteArray::fromHex("160301020001000200fc0303") + QByteArray(20, 'r'));
        VelTest::HttpsClient halfRequestLine(port);
        halfRequestLine.send("GET /ec");
        VelTest::HttpsClient idleKeepAlive(port);
        // Once its answer is in, this keep-alive connection is left idle, to be closed by the 400
        // ms idle timeout.
        QVERIFY(idleKeepAlive.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
        VelTest::HttpsClient firstRequestLater(port);
        VelTest::HttpsClient noRequest(port);
        QVERIFY(firstRequestLater.isEncrypted() && noRequest.isEncrypted());

        // The server runs on this thread: wait without blocking it.
        for (QTcpSocket* socket : {&noHandshake, &halfHandshake})
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 3000);
        QVERIFY(halfRequestLine.waitForClose(3000));
        QVERIFY(idleKeepAlive.waitForClose(3000));
        // A handshaken client that has sent nothing yet may still send its first request after the
        // other silent clients were closed.
        QVERIFY(firstRequestLater.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
        // Without a request, the handshaken client is closed by the 3-second first-request
        // deadline.
        QVERIFY(noRequest.waitForClose(6000));
        QTRY_VERIFY(mg_is_idle(server));
    }

    // Another user's client is closed as it is accepted: it never takes a place.
    void otherUsersAreClosedAtAccept()
    {
        if (const QString why = VelTest::whyNoOtherUser(); !why.isEmpty())
            QSKIP(qPrintable(why));
        // Only clients whose uid matches this process's effective uid are kept; the guard sets the
        // option back to -1.
        configure("client_uid", QString::number(geteuid()));
        const auto restore = qScopeGuard([this] { configure("client_uid", "-1"); });
        QTRY_VERIFY(mg_is_idle(server));
        // Connects as user nobody and waits for what the server says: an end at once.
        QProcess other;
        // "! read" succeeds when read fails. Since the process must end within 10 seconds, well
        // under read's 20-second limit, an exit code of 0 means the server closed the connection.
        const QStringList client = VelTest::asOtherUser(
            {"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + QString::number(port) + " && ! read -t 20 -u 3 line"});
        other.start(client.first(), client.mid(1));
        QTRY_COMPARE_WITH_TIMEOUT(other.state(), QProcess::NotRunning, 10000);
        QCOMPARE(other.exitCode(), 0);
        // The server is idle again at once, so the other user's connection never held a place.
        QVERIFY(mg_is_idle(server));
        VelTest::HttpsClient own(port);
        QCOMPARE(VelTest::HttpAnswer::fromRaw(own.exchange(VelTest::HttpsClient::get("/whoami"))).body,
                 QByteArray::number(geteuid()) + " " + QByteArray::number(port));
    }
};

// The counters and the flag are shared by the static handler and the tests, so they are defined
// once here.
int TestWebServer::parked = 0;
int TestWebServer::closedParked = 0;
bool TestWebServer::releaseHeld = false;

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
