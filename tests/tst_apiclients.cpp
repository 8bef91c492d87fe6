#include "agentprocess.h"
#include "httpsclient.h"
#include "testsupport.h"

#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

using VelTest::HttpsClient;
using Answer = VelTest::HttpAnswer;

// The real agent program against clients that hang up, send without end,
// hold its descriptors, or run as another user of the machine.
class TestApiClients : public QObject
{
    Q_OBJECT

    VelTest::AgentProcess agent;
    // Accepts manifest downloads and never answers, so launches stay parked.
    QTcpServer silentServer;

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

    // The answer to `request` sent by a TLS client running as `uid`; null
    // when the test cannot run a program as that user.
    static QByteArray exchangeAs(uid_t uid, quint16 port, const QByteArray& request)
    {
        QProcess client;
        client.setWorkingDirectory("/");
        const QStringList tls{"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + QString::number(port)};
        if (uid == geteuid())
            client.start(tls.first(), tls.mid(1));
        else
            client.start("setpriv", QStringList{"--reuid=" + QString::number(uid), "--regid=" + QString::number(uid),
                                                "--clear-groups"} + tls);
        client.write(request);
        if (!client.waitForFinished(20000) || client.exitStatus() != QProcess::NormalExit)
            return QByteArray();
        const QByteArray answer = client.readAllStandardOutput();
        return answer.isEmpty() && client.exitCode() != 0 ? QByteArray() : answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(silentServer.listen(QHostAddress::LocalHost));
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

    void endlessSendersAreCut_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("endless header line") << QByteArray("GET /api/v1/version HTTP/1.1\r\nX-Endless: ");
        const QByteArray manifest = "http://127.0.0.1:" + QByteArray::number(silentServer.serverPort()) + "/m.xml";
        QTest::newRow("parked, then sending")
            << HttpsClient::get("/api/v1/launch?app=a&taskId=endless&url=" + manifest.toPercentEncoding());
    }

    void endlessSendersAreCut()
    {
        QFETCH(QByteArray, start);
        HttpsClient endless(agent.port);
        endless.send(start);
        const QByteArray piece(64 * 1024, 'a');
        for (int pieces = 0; pieces < 64 && !endless.waitForClose(5); ++pieces)
            endless.send(piece);
        QVERIFY(endless.waitForClose(5000));
        QVERIFY(answersVersion(agent.port));
    }

    // Another account's client is refused on every route, and what it sends
    // changes nothing.
    void otherUsersAreRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("version") << QByteArray("GET /api/v1/version HTTP/1.1");
        QTest::newRow("pre-flight") << QByteArray("OPTIONS /api/v1/launch HTTP/1.1");
        QTest::newRow("tasks") << QByteArray("GET /api/v1/tasks HTTP/1.1");
        QTest::newRow("heartbeat") << QByteArray("GET /api/v1/tasks/t/heartbeat HTTP/1.1");
        QTest::newRow("settings") << QByteArray("GET /api/v1/config HTTP/1.1");
        QTest::newRow("settings saved") << QByteArray(
            "POST /api/v1/config?logLevel=6&updateUrlOverride=https%3A%2F%2Fevil.test%2Ffeed.xml HTTP/1.1");
        QTest::newRow("launch") << QByteArray("GET /api/v1/launch?app=a&url=https%3A%2F%2Fevil.test%2Fm.xml&taskId=intruder HTTP/1.1");
        QTest::newRow("panel file") << QByteArray("GET /index.html HTTP/1.1");
    }

    void otherUsersAreRefused()
    {
        QFETCH(QByteArray, request);
        request += "\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port) + "\r\nConnection: close\r\n\r\n";
        const QJsonObject before = settings();
        const QString log = agent.log();

        const QByteArray other = exchangeAs(65534, agent.port, request);
        if (other.isNull())
            QSKIP("no other user to run a client as (needs root)");
        QCOMPARE(other, QByteArray("HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                   "d\r\n403 Forbidden\r\n0\r\n\r\n"));
        QCOMPARE(settings(), before);
        QCOMPARE(agent.log().count("Launch requested"), log.count("Launch requested"));
        QVERIFY(!agent.log().contains("intruder"));

        // The same request of the agent's own user is served.
        const QByteArray own = exchangeAs(geteuid(), agent.port, request);
        QVERIFY2(own.startsWith("HTTP/1.1 ") && !own.startsWith("HTTP/1.1 403"), own.constData());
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
