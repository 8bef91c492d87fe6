#include "httpsclient.h"
#include "testsupport.h"

#include "requesttarget.h"
#include "webserver.h"

#include <QDir>
#include <QTimer>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>

// The embedded server on its own, with a handler of the test's: request
// targets, method text, parked requests, file service and limits.
class TestWebServer : public QObject
{
    Q_OBJECT

    mg_server* server = nullptr;
    QTimer poller;
    quint16 port = 0;
    QTemporaryDir root;
    static int parked;
    static int closedParked;

    // Parks "/park"; answers "/echo..." with the method and path it saw;
    // declines everything else, which goes to the file service.
    static int handler(mg_connection* conn, mg_event ev)
    {
        if (ev == MG_CLOSE && conn->connection_param) {
            conn->connection_param = nullptr;
            ++closedParked;
        }
        if (ev == MG_AUTH)
            return MG_TRUE;
        if (ev != MG_REQUEST)
            return MG_FALSE;
        const QByteArray uri(conn->uri);
        if (uri == "/park") {
            conn->connection_param = conn;
            ++parked;
            return MG_MORE;
        }
        if (!uri.startsWith("/echo"))
            return MG_FALSE;
        mg_printf_data(conn, "%s %s", conn->request_method, conn->uri);
        return MG_TRUE;
    }

    const char* configure(const char* option, const QString& value)
    {
        return mg_set_option(server, option, value.toUtf8().constData());
    }

private slots:
    void initTestCase()
    {
        server = mg_create_server(nullptr, handler);
        QCOMPARE(configure("listening_port", "127.0.0.1:0"), "no ssl_certificate: the server speaks HTTPS only");
        QVERIFY(configure("ssl_certificate", VelTest::devKeysDir() + "/velmarion.pem") == nullptr);
        QVERIFY(configure("listening_port", "127.0.0.1:0") == nullptr);
        QVERIFY(configure("idle_timeout_ms", "400") == nullptr);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(mg_get_listening_socket(server), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);

        QVERIFY(QDir(root.path()).mkpath("www/panel"));
        QVERIFY(QDir(root.path()).mkpath("www/.private"));
        const QList<QPair<QString, QByteArray>> files = {
            {"www/index.html", "<p>root</p>"}, {"www/panel/index.html", "<p>panel</p>"},
            {"www/app.js", "var a;"}, {"www/.private/key.txt", "hidden"}, {"secret.txt", "outside"}};
        for (const auto& file : files)
            QVERIFY(VelTest::writeFile(root.path() + "/" + file.first, file.second));
        configure("document_root", root.path() + "/www/../www");
        configure("hide_files_patterns", "**/.private/**|/nothing");

        connect(&poller, &QTimer::timeout, this, [this] { mg_poll_server(server, 0); });
        poller.start(1);
    }

    void cleanupTestCase()
    {
        poller.stop();
        mg_destroy_server(&server);
        QVERIFY(!server);
    }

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

    // evhttp forgets a method's text once parsed; a lower-case one and the
    // second of two pipelined requests must still arrive as sent.
    void methodTextOfPipelinedRequests()
    {
        VelTest::HttpsClient client(port);
        QVERIFY(client.isEncrypted());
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
        QTest::newRow("close asked") << QByteArray("GET /echo HTTP/1.1\r\nConnection: Close\r\n\r\n")
                                     << "HTTP/1.1 200 OK\r\n" + chunked + "Connection: close\r\n" + body << true;
        QTest::newRow("head") << QByteArray("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n")
                              << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << false;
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
        QCOMPARE(client.exchange(request), answer);
        if (closes)
            QVERIFY(client.waitForClose(3000));
        else
            QVERIFY(client.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }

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

    void oversizedBodyRefused()
    {
        VelTest::HttpsClient client(port);
        const QByteArray body(70000, 'a');
        const QByteArray answer = client.exchange(
            "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QVERIFY2(answer.startsWith("HTTP/1.1 413 "), answer.constData());
    }

    // A parked request ends with its connection: the client's close, or
    // silence beyond the idle timeout.
    void parkedRequestReleasedOnClose()
    {
        const int closedBefore = closedParked;
        {
            VelTest::HttpsClient client(port);
            client.send(VelTest::HttpsClient::get("/park"));
            QTRY_COMPARE(parked, 1);
        }
        QTRY_COMPARE(closedParked, closedBefore + 1);

        VelTest::HttpsClient idle(port);
        idle.send(VelTest::HttpsClient::get("/park"));
        QTRY_COMPARE(parked, 2);
        QVERIFY(idle.waitForClose(3000));
        QCOMPARE(closedParked, closedBefore + 2);

        VelTest::HttpsClient next(port);
        QVERIFY(next.exchange(VelTest::HttpsClient::get("/echo")).endsWith("GET /echo\r\n0\r\n\r\n"));
    }
};

int TestWebServer::parked = 0;
int TestWebServer::closedParked = 0;

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
