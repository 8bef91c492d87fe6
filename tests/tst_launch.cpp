#include "agentprocess.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "signing.h"
#include "testsupport.h"
#include "zipwriter.h"

#include "osdetection.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QtTest>

using VelTest::HttpAnswer;
using VelTest::HttpsClient;
using VelTest::HttpsResponse;

namespace {

// The zip package's program: greets with its arguments, then waits for the
// agent to end it (bounded, should a run break off).
const QByteArray helloScript = "#!/bin/sh\necho \"hello $*\"\nexec sleep 20\n";

QByteArray md5Of(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

QByteArray target(const QByteArray& os, const QByteArray& url, const QByteArray& md5, const QByteArray& signature,
                  const QByteArray& archiveType = "", const QByteArray& executableName = "")
{
    return "    <target os=\"" + os + "\">\n      <url>" + url.toPercentEncoding(":/?=&") + "</url>\n      <md5>" + md5
        + "</md5>\n      <signature>" + signature + "</signature>\n      <archiveType>" + archiveType
        + "</archiveType>\n      <executableName>" + executableName + "</executableName>\n    </target>\n";
}

QByteArray app(const QByteArray& name, const QByteArray& targets)
{
    return "  <app name=\"" + name + "\">\n" + targets + "  </app>\n";
}

HttpsResponse failing(const QByteArray& reason)
{
    HttpsResponse response;
    response.status = 504;
    response.reason = reason;
    response.body = "<html><body>too slow</body></html>\n";
    return response;
}

} // namespace

// The real agent as a web page uses it: launches from manifests on a local
// HTTPS server, follows the tasks through heartbeats and status, and meets
// every failure a launch can answer.
class TestLaunch : public QObject
{
    Q_OBJECT

    VelTest::HttpsServer server;
    QTemporaryDir files;
    VelTest::AgentProcess agent;

    QString cacheBase() const { return agent.home.path() + "/cache"; }
    QString packageFolder(const QString& appName, const QByteArray& md5) const
    {
        return cacheBase() + "/VelmarionHelper_" + appName + "/checksum_" + md5;
    }

    QByteArray address(const QByteArray& manifest) const
    {
        return manifest.startsWith('/') ? server.url(manifest).toEncoded() : manifest;
    }

    HttpAnswer get(const QByteArray& target)
    {
        HttpsClient client(agent.port);
        return HttpAnswer::fromRaw(client.exchange(HttpsClient::get(target), 15000));
    }

    static QByteArray launchTarget(const QByteArray& manifestUrl, const QByteArray& appName, const QByteArray& taskId,
                                   const QByteArray& cla = "")
    {
        // Heartbeat period 1: every task the agent starts here is ended soon
        // after the test stops caring for it.
        return "/api/v1/launch?app=" + appName.toPercentEncoding() + "&url=" + manifestUrl.toPercentEncoding()
            + "&cla=" + cla.toPercentEncoding() + "&taskId=" + taskId.toPercentEncoding() + "&heartbeat=1";
    }

    HttpAnswer launch(const QByteArray& appName, const QByteArray& taskId, const QByteArray& cla = "")
    {
        return get(launchTarget(address("/manifest.xml"), appName, taskId, cla));
    }

    QJsonObject status(const QByteArray& taskId) { return get("/api/v1/tasks/" + taskId).json(); }
    QJsonArray tasks() { return get("/api/v1/tasks").json().value("tasks").toArray(); }

    static QJsonObject launched(const QByteArray& taskId)
    {
        return QJsonObject{{"data", QJsonObject{{"code", 0}, {"taskId", QString(taskId)}}}};
    }

    static QJsonObject failed(int code, const QString& message)
    {
        return QJsonObject{{"data", QJsonObject{{"code", code}, {"msg", message}}}};
    }

    static bool isOwnerReadExecuteOnly(const QString& path)
    {
        const QFile::Permissions all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        return (QFileInfo(path).permissions() & all) == (QFile::ReadOwner | QFile::ExeOwner);
    }

    QByteArray zipMd5;
    QByteArray echoMd5;

private slots:
    void initTestCase()
    {
        QVERIFY(files.isValid());
        QVERIFY(QDir(files.path()).mkpath("packages"));
        const QString packages = files.path() + "/packages/";

        VelTest::ZipWriter zip(packages + "demo.zip");
        QVERIFY(zip.addFolder("bin/") && zip.addFile("bin/hello.sh", helloScript) && zip.close("Demo package\n"));
        const QByteArray zipBytes = VelTest::readBytes(packages + "demo.zip");
        const QByteArray echo = VelTest::readBytes(VelTest::childProgram("child_echo"));
        // The agent takes only downloads that hold a newline byte.
        QVERIFY(zipBytes.contains('\n') && echo.contains('\n'));
        QVERIFY(VelTest::writeFile(packages + "echo", echo));
        const QByteArray tampered = "#!/bin/sh\necho tampered\n";
        QVERIFY(VelTest::writeFile(packages + "tampered.sh", tampered));
        zipMd5 = md5Of(zipBytes);
        echoMd5 = md5Of(echo);

        server.serveDirectory(files.path());
        QVERIFY(server.start());

        const QByteArray os = VelHelper::OSDetection::getOS().toUtf8();
        const QByteArray platform = VelHelper::OSDetection::getPlatform().toUtf8();
        const QByteArray zipSignature = VelTest::signHex(zipBytes);
        const QByteArray echoSignature = VelTest::signHex(echo);
        const QByteArray echoTarget = target(platform, "packages/echo?twin", echoMd5, echoSignature);
        const QByteArray manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n"
            + app("Demo", target("other-os", "elsewhere.zip", "x", "00")
                      + target(os, "packages/demo.zip", zipMd5, zipSignature, "ZIP", "bin/hello.sh"))
            + app("Raw", target(platform, server.url("/packages/echo?v=1").toEncoded(), echoMd5, echoSignature))
            + app("Twin1", echoTarget) + app("Twin2", echoTarget)
            + app("Tampered", target(os, "packages/tampered.sh", md5Of(tampered), VelTest::signHex("other\n")))
            + app("Foreign", target(os, "packages/demo.zip", zipMd5, zipSignature, "zip", "evil-stdout.txt"))
            + app("Missing", target(os, "packages/missing.zip", "m", zipSignature, "zip", "bin/hello.sh"))
            + app("SlowPackage", target(os, "packages/slow.zip", "s", zipSignature, "zip", "bin/hello.sh"))
            + app("Local", target(os, "file://" + packages.toUtf8() + "echo", echoMd5, echoSignature))
            + "</helper>\n";

        // The same manifest as a local file, which no launch may read.
        QVERIFY(VelTest::writeFile(files.path() + "/manifest.xml", manifest));
        HttpsResponse manifestAnswer;
        manifestAnswer.body = manifest;
        server.serve("/manifest.xml", manifestAnswer);
        // Held back, so that two launches are sure to wait for it together.
        manifestAnswer.delayMs = 300;
        server.serve("/twins.xml", manifestAnswer);
        HttpsResponse broken;
        broken.body = "this is no manifest\n";
        server.serve("/broken.xml", broken);
        server.serve("/slow.xml", failing("Gateway timed out"));
        server.serve("/shouting.xml", failing("Gateway Timed Out"));
        server.serve("/packages/slow.zip", failing("Gateway timed out"));

        agent.setVariable("TMPDIR", agent.home.path());
        agent.setVariable("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", cacheBase());
        QVERIFY(QDir(agent.home.path()).mkdir("logs"));
        agent.setVariable("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", agent.home.path() + "/logs");
        agent.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        QVERIFY2(agent.start(), "the agent did not start; it needs user namespaces (unshare --user --mount)");
        // Debug lines tell how concurrent launches were told apart.
        HttpsClient panel(agent.port);
        QVERIFY(panel.exchange("POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port)
                               + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
                                 "logLevel=5")
                    .startsWith("HTTP/1.1 200 "));
    }

    void launchIsFollowedThroughHeartbeats()
    {
        QCOMPARE(launch("Demo", "live", "a b").json(), launched("live"));
        QTRY_COMPARE_WITH_TIMEOUT(status("live").value("stdout").toString(), QString("hello a b\n"), 10000);
        const QString program = packageFolder("Demo", zipMd5) + "/bin/hello.sh";
        QCOMPARE(status("live").value("filename").toString(), program);
        QVERIFY(isOwnerReadExecuteOnly(program));

        // Beats over twice the period keep it alive.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(get("/api/v1/tasks/live/heartbeat").json(), failed(0, "Success"));
            QTest::qWait(400);
        }
        QJsonObject alive = status("live");
        QVERIFY(alive.value("running").toBool());
        QVERIFY(!alive.value("terminated").toBool());
        QVERIFY(!alive.value("heartbeatFailure").toBool());

        QTRY_VERIFY_WITH_TIMEOUT(status("live").value("terminated").toBool(), 10000);
        const QJsonObject ended = status("live");
        QVERIFY(ended.value("heartbeatFailure").toBool());
        QVERIFY(!ended.value("running").toBool());
    }

    void secondLaunchIsACacheHit()
    {
        QCOMPARE(launch("Demo", "again").json(), launched("again"));
        QCOMPARE(server.requestCount("/packages/demo.zip"), 1);

        // Without its program the cached package is unpacked once more.
        QVERIFY(QFile::remove(packageFolder("Demo", zipMd5) + "/bin/hello.sh"));
        QCOMPARE(launch("Demo", "restored", "back").json(), launched("restored"));
        QTRY_COMPARE_WITH_TIMEOUT(status("restored").value("stdout").toString(), QString("hello back\n"), 10000);
        QCOMPARE(server.requestCount("/packages/demo.zip"), 1);
    }

    void rawExecutableIsThePackage()
    {
        QCOMPARE(launch("Raw", "raw", "x y").json(), launched("raw"));
        QTRY_VERIFY_WITH_TIMEOUT(status("raw").value("terminated").toBool(), 10000);
        QCOMPARE(status("raw").value("stdout").toString(), QString("[x]\n[y]\nto stderr\n"));
        QVERIFY(isOwnerReadExecuteOnly(packageFolder("Raw", echoMd5) + "/echo"));
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("appName");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("leavesNoFolder");

        const QString manifestFailed = "Could not prepare manifest file";
        const QString packageFailed = "Could not prepare app file";
        const QString rejected = "Could not validate app signature";
        QTest::newRow("no manifest address") << QByteArray() << QByteArray("Fresh") << 1000 << "Invalid manifest URL" << true;
        QTest::newRow("manifest not found") << QByteArray("/missing.xml") << QByteArray("Fresh") << 2001 << manifestFailed << true;
        QTest::newRow("manifest timed out")
            << QByteArray("/slow.xml") << QByteArray("Fresh") << 2001 << "Download timed out for manifest file" << true;
        QTest::newRow("manifest Timed Out") << QByteArray("/shouting.xml") << QByteArray("Fresh") << 2001 << manifestFailed << true;
        QTest::newRow("manifest from a file") << "file://" + QFile::encodeName(files.path()) + "/manifest.xml"
                                              << QByteArray("Fresh") << 2001 << manifestFailed << true;
        QTest::newRow("package not found") << QByteArray("/manifest.xml") << QByteArray("Missing") << 2002 << packageFailed << false;
        QTest::newRow("package timed out") << QByteArray("/manifest.xml") << QByteArray("SlowPackage") << 2002
                                           << "Download timed out for app file" << false;
        QTest::newRow("package from a file") << QByteArray("/manifest.xml") << QByteArray("Local") << 2002 << packageFailed << true;
        QTest::newRow("not a manifest") << QByteArray("/broken.xml") << QByteArray("Fresh") << 5000
                                        << "Could not parse manifest file" << true;
        QTest::newRow("unknown application") << QByteArray("/manifest.xml") << QByteArray("Nobody") << 6000
                                             << "Unknown application" << true;
        QTest::newRow("name in another case") << QByteArray("/manifest.xml") << QByteArray("demo") << 6000
                                              << "Unknown application" << true;
        QTest::newRow("tampered package") << QByteArray("/manifest.xml") << QByteArray("Tampered") << 7000 << rejected << false;
        QTest::newRow("foreign executable") << QByteArray("/manifest.xml") << QByteArray("Foreign") << 7000 << rejected << false;
    }

    void failures()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, appName);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(bool, leavesNoFolder);

        const QByteArray taskId = "failing-" + QByteArray::number(code);
        const HttpAnswer answer = get(launchTarget(address(manifest), appName, taskId));
        QCOMPARE(answer.status, 500);
        QCOMPARE(answer.json(), failed(code, message));
        QCOMPARE(get("/api/v1/tasks/" + taskId).status, 404);
        QCOMPARE(QFileInfo::exists(cacheBase() + "/VelmarionHelper_" + appName), !leavesNoFolder);
    }

    void rejectedDownloadIsFetchedAgain()
    {
        const int before = server.requestCount("/packages/tampered.sh");
        QCOMPARE(launch("Tampered", "tampered").json().value("data").toObject().value("code").toInt(), 7000);
        QCOMPARE(server.requestCount("/packages/tampered.sh"), before + 1);
    }

    void twoLaunchesOfOneTaskId()
    {
        const QByteArray manifest = address("/twins.xml");
        HttpsClient first(agent.port);
        HttpsClient second(agent.port);
        first.send(HttpsClient::get(launchTarget(manifest, "Twin1", "twin", "one")));
        second.send(HttpsClient::get(launchTarget(manifest, "Twin2", "twin", "two")));
        QCOMPARE(HttpAnswer::fromRaw(first.exchange(QByteArray(), 15000)).json(), launched("twin"));
        QCOMPARE(HttpAnswer::fromRaw(second.exchange(QByteArray(), 15000)).json(), launched("twin"));

        // One transfer each of manifest and package, and each launch started its own program.
        QCOMPARE(server.requestCount("/twins.xml"), 1);
        QCOMPARE(server.requestCount("/packages/echo"), 2);
        QStringList outputs;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                outputs.clear();
                for (const QJsonValue task : tasks()) {
                    if (task.toObject().value("taskId") == "twin" && task.toObject().value("terminated").toBool())
                        outputs << task.toObject().value("stdout").toString();
                }
                return outputs.size() == 2;
            }(),
            10000);
        outputs.sort();
        QCOMPARE(outputs, QStringList({"[one]\nto stderr\n", "[two]\nto stderr\n"}));
        QVERIFY(agent.log().contains("ignoring call, not for us because of mismatch of taskId"));
    }

    // Last: the slots stay taken for 41 seconds after their tasks end.
    void allRunnersTaken()
    {
        HttpAnswer answer;
        for (int i = 0; i <= 32 && answer.status != 500; ++i)
            answer = launch("Raw", "fill" + QByteArray::number(i));
        QCOMPARE(answer.json(), failed(8000, "Failed to start process, no more free runner"));
        QCOMPARE(tasks().size(), 32);
    }

    void cleanupTestCase()
    {
        // Tasks outlive the agent: wait until it has ended all it started.
        const auto running = [this] {
            for (const QJsonValue task : tasks()) {
                if (task.toObject().value("running").toBool())
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!running(), 15000);
    }
};

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
