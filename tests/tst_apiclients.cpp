#include "agentprocess.h"
#include "httpsclient.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

using VelTest::HttpsClient;
using Answer = VelTest::HttpAnswer;

// The real agent program against clients that hang up, send without end or
// byte by byte, fall silent, hold its descriptors, speak old TLS, run as
// another user of the machine, or are a browser acting for a page unasked.
class TestApiClients : public QObject
{
    Q_OBJECT

    VelTest::AgentProcess agent;
    // Under an OpenSSL configuration that allows every protocol and suite;
    // started by the first row of tlsFloor.
    VelTest::AgentProcess permissive;

    static bool answersVersion(quint16 port)
    {
        HttpsClient client(port);
        return Answer::fromRaw(client.exchange(HttpsClient::get("/api/v1/version"))).json()
            == QJsonObject{{"version", QJsonObject{{"apiMax", 1}, {"version", "1.2.1"}, {"build", "334"}}}};
    }

    QJsonObject settings()
    {
        HttpsClient client(agent.port);
        const QByteArray request = "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port) + "\r\n\r\n";
        return Answer::fromRaw(client.exchange(request)).json().value("config").toObject();
    }

    enum class User { Own, Other };

    // The answer to `request` sent by a TLS client of this user or of another.
    static QByteArray exchangeAs(User user, quint16 port, const QByteArray& request)
    {
        QProcess client;
        client.setWorkingDirectory("/");
        const QStringList tls{"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + QString::number(port)};
        const QStringList command = user == User::Other ? VelTest::asOtherUser(tls) : tls;
        client.start(command.first(), command.mid(1));
        client.write(request);
        client.waitForFinished(20000);
        return client.readAllStandardOutput();
    }

    // The agent's processor time so far, in clock ticks.
    qint64 agentCpuTicks() const
    {
        QFile stat("/proc/" + QString::number(agent.process.processId()) + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }

    // Sends `request` over TLS in records of one byte each, as a client can,
    // and returns the answer.
    static QByteArray sendInOneByteRecords(quint16 port, const QByteArray& request)
    {
        VelTest::RawTlsClient client(port);
        for (const char byte : request) {
            if (!client.write(QByteArray(1, byte)))
                break;
        }
        QByteArray answer;
        for (QByteArray got; !answer.endsWith("\r\n0\r\n\r\n") && !(got = client.read()).isEmpty();)
            answer += got;
        return answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(agent.start());
    }

    // A client that gives up on its answer ends only its own connection.
    void clientsThatReset()
    {
        for (int i = 0; i < 10; ++i) {
            HttpsClient client(agent.port);
            QVERIFY(client.isEncrypted());
            client.send(HttpsClient::get("/api/v1/version"));
            client.reset();
        }
        QVERIFY(answersVersion(agent.port));
        QCOMPARE(agent.process.state(), QProcess::Running);
    }

    void endlessSendersAreCut()
    {
        HttpsClient endless(agent.port);
        endless.send("GET /api/v1/version HTTP/1.1\r\nX-Endless: ");
        const QByteArray piece(64 * 1024, 'a');
        for (int pieces = 0; pieces < 64 && !endless.waitForClose(5); ++pieces)
            endless.send(piece);
        QVERIFY(endless.waitForClose(5000));
        QVERIFY(answersVersion(agent.port));
    }

    // Another account's client is closed before TLS on every route, gets no
    // answer, and what it sends changes nothing.
    void otherUsersAreRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("version") << QByteArray("GET /api/v1/version HTTP/1.1");
        QTest::newRow("settings saved") << QByteArray(
            "POST /api/v1/config?logLevel=6&updateUrlOverride=https%3A%2F%2Fevil.test%2Ffeed.xml HTTP/1.1");
        QTest::newRow("launch") << QByteArray("GET /api/v1/launch?app=a&url=https%3A%2F%2Fevil.test%2Fm.xml&taskId=intruder HTTP/1.1");
        QTest::newRow("panel file") << QByteArray("GET /index.html HTTP/1.1");
    }

    void otherUsersAreRefused()
    {
        if (const QString why = VelTest::whyNoOtherUser(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QFETCH(QByteArray, request);
        request += "\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port) + "\r\nConnection: close\r\n\r\n";
        const QJsonObject before = settings();
        const QString log = agent.log();

        QCOMPARE(exchangeAs(User::Other, agent.port, request), QByteArray());
        QCOMPARE(settings(), before);
        QCOMPARE(agent.log().count("Launch requested"), log.count("Launch requested"));
        QVERIFY(!agent.log().contains("intruder"));

        // The same request of the agent's own user is served.
        const QByteArray own = exchangeAs(User::Own, agent.port, request);
        QVERIFY2(own.startsWith("HTTP/1.1 ") && !own.startsWith("HTTP/1.1 403"), own.constData());
    }

    // A browser uploads the reports a page asks for to whatever address the
    // page names, and Firefox opens a page's WebSockets, without asking the
    // user: the acting routes refuse them before anything is parked or
    // fetched. Pages' scripts and other clients are served.
    void unaskedRequestsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("launched");
        // Nothing listens on the manifest's port: a launch that gets so far fails at once.
        const QByteArray launch = "/api/v1/launch?app=a&url=http%3A%2F%2F127.0.0.1%3A9%2Fm.xml&taskId=shape";
        const QByteArray post = "POST";
        QTest::newRow("Reporting API") << post << launch << QByteArray("Content-Type: application/reports+json\r\n") << 403 << false;
        QTest::newRow("CSP report-uri")
            << post << launch
            << QByteArray("Content-Type: application/csp-report\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: report\r\n")
            << 403 << false;
        QTest::newRow("type in other case, with parameters")
            << post << launch << QByteArray("Content-Type: Application/Reports+JSON ; charset=utf-8\r\n") << 403 << false;
        QTest::newRow("report destination alone")
            << post << launch << QByteArray("Content-Type: text/plain\r\nSec-Fetch-Dest: Report\r\n") << 403 << false;
        QTest::newRow("heartbeat") << QByteArray("GET") << QByteArray("/api/v1/tasks/shape/heartbeat")
                                   << QByteArray("Sec-Fetch-Dest: report\r\n") << 403 << false;
        QTest::newRow("status") << QByteArray("GET") << QByteArray("/api/v1/tasks/shape")
                                << QByteArray("Content-Type: application/csp-report\r\n") << 403 << false;
        QTest::newRow("WebSocket") << QByteArray("GET") << launch
                                   << QByteArray("Connection: Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
                                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
                                   << 403 << false;
        // A report's pre-flight cannot be told from a script's; it acts on nothing.
        QTest::newRow("pre-flight")
            << QByteArray("OPTIONS") << launch
            << QByteArray("Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n") << 204
            << false;
        QTest::newRow("OPTIONS alone") << QByteArray("OPTIONS") << launch << QByteArray() << 204 << false;
        // Chromium sends these unasked too: Speculation Rules prefetch and
        // prerender, a service worker's Background Fetch (a navigation, with
        // any destination) and the probe of a PaymentRequest method manifest.
        QTest::newRow("speculative prefetch")
            << QByteArray("GET") << launch
            << QByteArray("Sec-Purpose: prefetch\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n") << 403
            << false;
        QTest::newRow("speculative prerender")
            << QByteArray("GET") << launch
            << QByteArray("Sec-Purpose: prefetch;prerender\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n")
            << 403 << false;
        QTest::newRow("Background Fetch") << QByteArray("GET") << launch
                                          << QByteArray("Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: empty\r\n") << 403
                                          << false;
        QTest::newRow("navigation to a script") << post << launch
                                                << QByteArray("Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: script\r\n")
                                                << 403 << false;
        QTest::newRow("payment method manifest")
            << QByteArray("HEAD") << launch << QByteArray("Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n") << 405
            << false;
        QTest::newRow("fetch") << post << launch
                               << QByteArray("Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n")
                               << 500 << true;
        QTest::newRow("XMLHttpRequest") << post << launch
                                        << QByteArray("Content-Type: text/plain;charset=UTF-8\r\n"
                                                      "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n")
                                        << 500 << true;
        QTest::newRow("form body, no browser")
            << post << launch << QByteArray("Content-Type: application/x-www-form-urlencoded\r\n") << 500 << true;
        QTest::newRow("a type that only begins like one")
            << post << launch << QByteArray("Content-Type: application/reports+jsonl\r\n") << 500 << true;
    }

    void unaskedRequestsAreRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        QFETCH(bool, launched);
        const QByteArray body = method == "POST" ? "cla=x" : "";
        const QByteArray request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port)
            + "\r\nOrigin: https://page.test\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
        const int launches = agent.log().count("Launch requested");

        HttpsClient client(agent.port);
        const Answer answer = Answer::fromRaw(client.exchange(request));
        QCOMPARE(answer.status, status);
        QCOMPARE(agent.log().count("Launch requested"), launches + (launched ? 1 : 0));
        if (launched)
            QCOMPARE(answer.json().value("data").toObject().value("code").toInt(), 2001);
    }

    // Far more connections of another user than the agent takes at a time
    // cost its own user nothing.
    void otherUsersTakeNoPlace()
    {
        if (const QString why = VelTest::whyNoOtherUser(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QProcess other;
        const QStringList holder = VelTest::asOtherUser(
            {"bash", "-c", "for i in $(seq 200); do exec {fd}<>/dev/tcp/127.0.0.1/" + QString::number(agent.port)
                               + " || exit 1; done; echo held; sleep 60"});
        other.start(holder.first(), holder.mid(1));
        QVERIFY(other.waitForReadyRead(20000));
        QCOMPARE(other.readAllStandardOutput(), QByteArray("held\n"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(answersVersion(agent.port));
        other.kill();
        other.waitForFinished();
    }

    // A body sent one byte per TLS record costs time in proportion to its size.
    void oneByteRecordsCostLinearTime()
    {
        qint64 ticks[2] = {};
        const int sizes[2] = {20000, 60000};
        for (int i = 0; i < 2; ++i) {
            const QByteArray request = "POST /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + QByteArray::number(sizes[i]) + "\r\n\r\n" + QByteArray(sizes[i], 'a');
            const qint64 before = agentCpuTicks();
            QVERIFY(sendInOneByteRecords(agent.port, request).startsWith("HTTP/1.1 404 Not Found\r\n"));
            ticks[i] = agentCpuTicks() - before;
        }
        // Three times the bytes; quadratic cost would be nine times the time.
        QVERIFY2(ticks[1] <= 6 * ticks[0] + 10, qPrintable(QString("%1 then %2 ticks").arg(ticks[0]).arg(ticks[1])));
    }

    // Clients that fall silent at any point are closed once their time is up,
    // while one that has shaken hands may take minutes for its first request.
    void silentClientsPastEveryDeadline()
    {
        QTcpSocket noHandshake;
        QTcpSocket halfHandshake;
        for (QTcpSocket* socket : {&noHandshake, &halfHandshake}) {
            socket->connectToHost(QHostAddress::LocalHost, agent.port);
            QVERIFY(socket->waitForConnected(5000));
        }
        // The start of a TLS record with a ClientHello that never ends.
        halfHandshake.write(QByteArray::fromHex("160301020001000200fc0303") + QByteArray(20, 'r'));
        HttpsClient halfRequestLine(agent.port);
        halfRequestLine.send("GET /api/v1/ver");
        HttpsClient idleKeepAlive(agent.port);
        QVERIFY(Answer::fromRaw(idleKeepAlive.exchange(HttpsClient::get("/api/v1/version"))).status == 200);
        HttpsClient firstRequestLater(agent.port);
        QVERIFY(firstRequestLater.isEncrypted());

        QTest::qWait(40000);
        for (QTcpSocket* socket : {&noHandshake, &halfHandshake})
            QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(halfRequestLine.waitForClose(1000));
        QVERIFY(idleKeepAlive.waitForClose(1000));
        QCOMPARE(Answer::fromRaw(firstRequestLater.exchange(HttpsClient::get("/api/v1/version"))).status, 200);
        QCOMPARE(agent.process.state(), QProcess::Running);
    }

    // Old protocols and suites stay off whatever the system's OpenSSL
    // configuration allows, and the agent's order of suites wins.
    void tlsFloor_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("suite"); // empty: no connection
        QTest::newRow("TLS 1.1") << QStringList{"-tls1_1"} << QByteArray();
        QTest::newRow("static RSA, CBC") << QStringList{"-tls1_2", "-cipher", "AES128-SHA"} << QByteArray();
        QTest::newRow("ECDHE, CBC") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"} << QByteArray();
        QTest::newRow("server order")
            << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384"}
            << QByteArray("ECDHE-RSA-AES256-GCM-SHA384");
        QTest::newRow("TLS 1.3") << QStringList() << QByteArray("TLS_AES_256_GCM_SHA384");
    }

    void tlsFloor()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, suite);
        const QString config = permissive.home.path() + "/openssl.cnf";
        if (permissive.process.state() == QProcess::NotRunning) {
            QVERIFY(VelTest::writeFile(config, "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                               "system_default = permissive\n[permissive]\n"
                                               "MinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n"));
            permissive.setVariable("OPENSSL_CONF", config);
            QVERIFY(permissive.start());
        }
        // The client is as permissive as the system.
        QProcess client;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("OPENSSL_CONF", config);
        client.setProcessEnvironment(environment);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start("openssl", QStringList{"s_client", "-brief", "-connect", "127.0.0.1:" + QString::number(permissive.port)}
                                    + options);
        client.closeWriteChannel();
        QVERIFY(client.waitForFinished(20000));
        const QByteArray output = client.readAll();
        if (suite.isEmpty())
            QVERIFY2(!output.contains("CONNECTION ESTABLISHED"), output.constData());
        else
            QVERIFY2(output.contains("Ciphersuite: " + suite + "\n"), output.constData());
    }

    // With its descriptors used up by idle clients, the agent neither spins
    // nor floods stderr, and answers again once they are gone.
    void runningOutOfDescriptors()
    {
        VelTest::AgentProcess limited;
        limited.limitOpenFiles(64);
        limited.keepErrorOutput();
        QVERIFY(limited.start());
        QList<QSharedPointer<QTcpSocket>> idle;
        for (int i = 0; i < 100; ++i) {
            idle << QSharedPointer<QTcpSocket>::create();
            idle.last()->connectToHost(QHostAddress::LocalHost, limited.port);
        }
        for (const auto& socket : idle)
            QVERIFY(socket->waitForConnected(5000));
        QTRY_VERIFY_WITH_TIMEOUT(limited.log().contains("WARN: Accepting connections paused: Too many open files "), 10000);

        idle.clear();
        QTRY_VERIFY_WITH_TIMEOUT(answersVersion(limited.port), 10000);
        QCOMPARE(limited.log().count("Accepting connections paused"), 1);
        QVERIFY2(limited.errorOutput().size() < 4096, limited.errorOutput().constData());
    }
};

QTEST_GUILESS_MAIN(TestApiClients)
#include "tst_apiclients.moc"
