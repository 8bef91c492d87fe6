#include "httpsclient.h"
#include "testsupport.h"

#include "helper.h"

#include <QtTest>

using VelTest::HttpsClient;

// The API as the agent runs it: started by Init, answered by the real
// application object, stopped and started by the session slots, ended by UnInit.
class TestApiAgent : public QObject
{
    Q_OBJECT

public:
    explicit TestApiAgent(VelHelper::HelperApp* app)
        : app(app)
    {
    }

private:
    VelHelper::HelperApp* app;

private slots:
    void initTestCase()
    {
        QVERIFY(app->Init());
        QTRY_VERIFY(VelTest::logText().contains("INFO: Listening on port 127.0.0.1:17210 "));
    }

    void answeredByTheTaskRegistry()
    {
        HttpsClient client(17210);
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/tasks/none/heartbeat")),
                 QByteArray("HTTP/1.1 500 Server Error\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n53\r\n{\"data\": {\"code\": 2000, \"msg\": \"Failed to find "
                            "process with corresponding taskId\"}}\r\n0\r\n\r\n"));
        QVERIFY(client.exchange(HttpsClient::get("/api/v1/tasks/none")).startsWith("HTTP/1.1 404 Not Found\r\n"));
        const QByteArray all = client.exchange(HttpsClient::get("/api/v1/tasks"));
        QVERIFY2(all.startsWith("HTTP/1.1 200 OK\r\n") && all.contains("\"tasks\""), all.constData());
    }

    void sessionSwitches()
    {
        QVERIFY(QMetaObject::invokeMethod(app, "sessionDeactivated"));
        // A connection the server accepted but never polls again would hang
        // its handshake; the stop is taken up within one poll round.
        QTest::qWait(400);
        QVERIFY(!HttpsClient(17210).isEncrypted());
        QVERIFY(QMetaObject::invokeMethod(app, "sessionActivated"));
        QVERIFY(QMetaObject::invokeMethod(app, "sessionActivated"));
        QTRY_VERIFY(HttpsClient(17210).isEncrypted());
        QVERIFY(VelTest::logText().contains("INFO: Deactivating API "));
        QCOMPARE(VelTest::logText().count("INFO: Activating API "), 2);
    }

    void unInitStopsTheApi()
    {
        app->UnInit();
        QVERIFY(!HttpsClient(17210).isEncrypted());
    }
};

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    TestApiAgent test(&app);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_apiagent.moc"
