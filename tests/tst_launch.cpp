#include "agentprocess.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "signing.h"
#include "testsupport.h"
#include "zipwriter.h"

#include "osdetection.h"
#include "paceguard.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using VelTest::HttpAnswer;
using VelTest::HttpsClient;
using VelTest::HttpsResponse;

namespace {

// The zip package's program: greets with its arguments, then waits for the
// agent to end it (bounded, should a run break off).
const QByteArray helloScript = "#!/bin/sh\necho \"hello $*\"\nexec sleep 20\n";
// A program of the package that keeps one of its files open, having left
// its folder, until the agent ends it.
const QByteArray holdScript = "#!/bin/sh\nexec 3<\"$(dirname \"$0\")/../data.txt\"\ncd /\necho hold\nexec sleep 20\n";
// "TAG COUNT" prints the lines "TAG 1" to "TAG COUNT", one each 50 ms, or
// with COUNT 0 until the agent ends it (some ten minutes at most, should a
// run break off); "fifo NAME hold" makes a FIFO in its folder, holding it open
// for writing with "hold", then stays until the agent ends it.
const QByteArray tickerScript = "#!/bin/sh\n"
                                "if [ \"$1\" = fifo ]; then\n"
                                "  mkfifo \"$2\"\n"
                                "  if [ \"$3\" = hold ]; then exec 3<>\"$2\"; fi\n"
                                "  echo made\n"
                                "  exec sleep 60\n"
                                "fi\n"
                                "last=$2\n"
                                "if [ \"$last\" -eq 0 ]; then last=12000; fi\n"
                                "i=0\n"
                                "while [ \"$i\" -lt \"$last\" ]; do i=$((i + 1)); echo \"$1 $i\"; sleep 0.05; done\n";
// Holds a runner slot until the test lets go of the lock its argument names
// (ten minutes at most).
const QByteArray holderScript = "#!/bin/sh\nexec flock -s -w 600 \"$1\" true\n";
// What the agent sets in its environment for its own Qt alone.
const QByteArrayList agentOnlyVariables = {"QT_BEARER_POLL_TIMEOUT", "QT_LOGGING_RULES",
                                           "QT_MAC_DISABLE_FOREGROUND_APPLICATION_TRANSFORM"};
// A program that is not the package's; no launch may change or start it.
const QByteArray plantedScript = "#!/bin/sh\necho planted\n";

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

// A log line as a manifest value would forge it.
const QByteArray forgedLine = "2026-01-01 00:00:00.000 ERROR: forged ";

// A tmpfs, unmounted when it goes. Tests run in a mount namespace of their
// own, as root or as root of a user namespace, where one may mount it.
class Tmpfs
{
public:
    ~Tmpfs()
    {
        if (mounted)
            QProcess::execute("umount", {dir.path()});
    }

    bool mount(const QString& size)
    {
        mounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", dir.path()})
            == 0;
        return mounted;
    }

    QString path() const { return dir.path(); }

private:
    QTemporaryDir dir;
    bool mounted = false;
};

// A lock the test holds while the holder programs wait for it: they end once
// it goes, at the latest with the test's process.
class Gate
{
public:
    explicit Gate(const QString& path)
        : name(path)
        , fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }

    ~Gate()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool isHeld() const { return held; }
    QByteArray path() const { return QFile::encodeName(name); }

private:
    Q_DISABLE_COPY(Gate)

    QString name;
    int fd;
    bool held = false;
};

HttpsResponse failing(const QByteArray& reason)
{
    HttpsResponse response;
    response.status = 504;
    response.reason = reason;
    response.body = "<html><body>too slow</body></html>\n";
    return response;
}

} // namespace

// One launch of the package of a row of TestLaunch::launchesClearOnlyTheirOwn.
struct CacheLaunch
{
    QByteArray app;
    QByteArray md5;
    // Its manifest carries the package's signature, else another file's.
    bool genuine;
};
using CacheLaunches = QList<CacheLaunch>;
Q_DECLARE_METATYPE(CacheLaunches)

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
    QString appFolder(const QString& appName) const { return cacheBase() + "/VelmarionHelper_" + appName; }
    QString packageFolder(const QString& appName, const QByteArray& md5) const
    {
        return appFolder(appName) + "/checksum_" + md5;
    }
    // Of a package the test serves from its "packages" folder.
    QString packageFolderOf(const QString& appName, const QString& packageName) const
    {
        return packageFolder(appName, md5Of(VelTest::readBytes(files.filePath("packages/" + packageName))));
    }

    QByteArray address(const QByteArray& manifest) const
    {
        return manifest.startsWith('/') ? server.url(manifest).toEncoded() : manifest;
    }

    // From the test's agent, or from another on `port`.
    HttpAnswer get(const QByteArray& target, quint16 port = 0, int timeoutMs = 15000)
    {
        HttpsClient client(port ? port : agent.port);
        return HttpAnswer::fromRaw(client.exchange(HttpsClient::get(target), timeoutMs));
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
    // With time to spare: with big outputs a sanitizer build takes seconds to write the list.
    HttpAnswer allTasks() { return get("/api/v1/tasks", 0, 120000); }
    QJsonArray tasks() { return allTasks().json().value("tasks").toArray(); }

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

    static QStringList entriesOf(const QString& folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    static int modeOf(const QString& path)
    {
        struct stat st;
        return stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    // Where a program planted outside the package folder must stay as it is.
    void plantProgram(const QString& path)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(VelTest::writeFile(path, plantedScript));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    static void verifyUntouched(const QString& path)
    {
        QCOMPARE(VelTest::readBytes(path), plantedScript);
        QCOMPARE(modeOf(path), 0700);
    }

    // Serves `packageName` of the "packages" folder as the one target, a zip
    // archive, of the application `appName` in a manifest of its own, named
    // `manifestName` (else after the application), with `md5` (else the
    // package's) and `signature` (else the package's); gives the manifest's
    // address.
    QByteArray serveZipApp(const QByteArray& appName, const QString& packageName, const QByteArray& executable,
                           const QByteArray& manifestName = QByteArray(), const QByteArray& md5 = QByteArray(),
                           const QByteArray& signature = QByteArray())
    {
        const QByteArray package = VelTest::readBytes(files.filePath("packages/" + packageName));
        HttpsResponse manifest;
        manifest.body = "<?xml version=\"1.0\"?>\n<helper version=\"1.0\">\n"
            + app(appName, target(VelHelper::OSDetection::getOS().toUtf8(), "packages/" + packageName.toUtf8(),
                                  md5.isEmpty() ? md5Of(package) : md5,
                                  signature.isEmpty() ? VelTest::signHex(package) : signature, "zip", executable))
            + "</helper>\n";
        const QByteArray path = "/" + (manifestName.isEmpty() ? appName : manifestName) + ".xml";
        server.serve(path, manifest);
        return address(path);
    }

    static ino_t inodeOf(const QString& path)
    {
        struct stat st;
        return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    }

    // Started as the test's own: its cache in `cache`, trusting the
    // development CA.
    static bool startAgent(VelTest::AgentProcess& other, const QString& cache)
    {
        other.setVariable("TMPDIR", other.home.path());
        other.setVariable("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", cache);
        other.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        return other.start();
    }

    // The ticker package as the application `appName`; gives its manifest's address.
    QByteArray serveTicker(const QByteArray& appName)
    {
        const QString package = files.filePath("packages/ticker.zip");
        if (!QFileInfo::exists(package)) {
            VelTest::ZipWriter zip(package);
            if (!zip.addFile("bin/tick.sh", tickerScript, 0100755) || !zip.close("\n"))
                return QByteArray();
        }
        return serveZipApp(appName, "ticker.zip", "bin/tick.sh");
    }

    static QByteArray withHeartbeat(QByteArray target, int period)
    {
        return target.replace("&heartbeat=1", "&heartbeat=" + QByteArray::number(period));
    }

    // Beats for `taskId` as its page would, until `done` holds; false when a
    // beat is not answered "Success" or `done` never holds.
    bool beatUntil(const QByteArray& taskId, const std::function<bool()>& done)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            if (get("/api/v1/tasks/" + taskId + "/heartbeat").json() != failed(0, "Success"))
                return false;
            if (done())
                return true;
            QTest::qWait(300);
        }
        return false;
    }

    QList<QJsonObject> tasksOf(const QByteArray& taskId)
    {
        QList<QJsonObject> found;
        for (const QJsonValue task : tasks()) {
            if (task.toObject().value("taskId") == QString(taskId))
                found << task.toObject();
        }
        return found;
    }

    // The listed task of `taskId` whose output starts with the line "TAG 1".
    QJsonObject taskTagged(const QByteArray& taskId, const QString& tag)
    {
        for (const QJsonObject& task : tasksOf(taskId)) {
            if (task.value("stdout").toString().startsWith(tag + " 1\n"))
                return task;
        }
        return QJsonObject();
    }

    // Whether the task's output holds the ticker's lines "TAG 1", "TAG 2", ... and
    // nothing else, but for a line still being written.
    static bool countsUp(const QJsonObject& task, const QString& tag)
    {
        QStringList lines = task.value("stdout").toString().split('\n');
        lines.removeLast();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i] != tag + ' ' + QString::number(i + 1))
                return false;
        }
        return !lines.isEmpty();
    }

    // "app/folder" for every folder of each application folder in `cache`,
    // "app/" for an application folder that holds none; sorted.
    static QStringList cacheFolders(const QString& cache)
    {
        QStringList found;
        const QString prefix = "VelmarionHelper_";
        for (const QString& app : QDir(cache).entryList({prefix + "*"}, QDir::Dirs)) {
            const QStringList folders = QDir(cache + "/" + app).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
            if (folders.isEmpty())
                found << app.mid(prefix.size()) + "/";
            for (const QString& folder : folders)
                found << app.mid(prefix.size()) + "/" + folder;
        }
        found.sort();
        return found;
    }

    QByteArray zipMd5;
    QByteArray echoMd5;
    int keepRows = 0;
    int boundedRows = 0;
    int ownRows = 0;

private slots:
    // An ended task holds its runner for 41 seconds more, and a launch finds
    // out first whether one is free: each test starts with room for the
    // launches it makes, however many the tests before it made.
    void init() { QTRY_VERIFY_WITH_TIMEOUT(tasks().size() <= 24, 60000); }

    void initTestCase()
    {
        QVERIFY(files.isValid());
        QVERIFY(QDir(files.path()).mkpath("packages"));
        const QString packages = files.path() + "/packages/";

        VelTest::ZipWriter zip(packages + "demo.zip");
        QVERIFY(zip.addFolder("bin/") && zip.addFile("bin/hello.sh", helloScript) && zip.close("Demo package\n"));
        const QByteArray zipBytes = VelTest::readBytes(packages + "demo.zip");
        // File entries only, as many tools write them, with a second version
        // of the program behind the link "cur".
        VelTest::ZipWriter versions(packages + "versions.zip");
        QVERIFY(versions.addFile("bin/run", helloScript)
                && versions.addFile("v1/bin/run", "#!/bin/sh\necho \"v1 $*\"\n") && versions.addLink("cur", "v1")
                && versions.close("\n"));
        // "a" leads into the package folder until "sub" becomes a link to
        // "."; then the entry "a/victim" names the application folder's
        // "victim". Made first, "a" is never made.
        for (const char* order : {"first", "last"}) {
            VelTest::ZipWriter chain(packages + "chain-" + order + ".zip");
            const bool outerFirst = QByteArray(order) == "first";
            QVERIFY(chain.addLink(outerFirst ? "a" : "sub", outerFirst ? "sub/.." : ".")
                    && chain.addLink(outerFirst ? "sub" : "a", outerFirst ? "." : "sub/..")
                    && chain.addFile("a/victim", "#!/bin/sh\necho packaged\n") && chain.close("\n"));
        }
        const QByteArray echo = VelTest::readBytes(VelTest::childProgram("child_echo"));
        // The agent takes only downloads that hold a newline byte.
        QVERIFY(zipBytes.contains('\n') && echo.contains('\n'));
        QVERIFY(VelTest::writeFile(packages + "echo", echo));
        QVERIFY(VelTest::writeFile(packages + "echo-forged", echo));
        const QByteArray tampered = "#!/bin/sh\necho tampered\n";
        QVERIFY(VelTest::writeFile(packages + "tampered.sh", tampered));
        // 3 MB of control bytes: six times as much JSON text once escaped.
        const QByteArray flood = "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\000' '\\001'\n";
        QVERIFY(VelTest::writeFile(packages + "flood.sh", flood));
        QVERIFY(VelTest::writeFile(packages + "holder.sh", holderScript));
        const QByteArray environment = "#!/bin/sh\nfor name in " + agentOnlyVariables.join(' ')
            + "; do echo \"$name=$(printenv \"$name\" || echo unset)\"; done\n";
        QVERIFY(VelTest::writeFile(packages + "environment.sh", environment));
        zipMd5 = md5Of(zipBytes);
        echoMd5 = md5Of(echo);

        server.serveDirectory(files.path());
        QVERIFY(server.start());

        const QByteArray os = VelHelper::OSDetection::getOS().toUtf8();
        const QByteArray platform = VelHelper::OSDetection::getPlatform().toUtf8();
        const QByteArray zipSignature = VelTest::signHex(zipBytes);
        const QByteArray echoSignature = VelTest::signHex(echo);
        const QByteArray echoTarget = target(platform, "packages/echo?twin", echoMd5, echoSignature);
        QByteArray manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n"
            + app("Demo", target("other-os", "elsewhere.zip", "x", "00")
                      + target(os, "packages/demo.zip", zipMd5, zipSignature, "ZIP", "bin/hello.sh"))
            + app("Raw", target(platform, server.url("/packages/echo?v=1").toEncoded(), echoMd5, echoSignature))
            + app("Twin1", echoTarget) + app("Twin2", echoTarget)
            + app("Flood", target(os, "packages/flood.sh", md5Of(flood), VelTest::signHex(flood)))
            + app("Holder", target(os, "packages/holder.sh", md5Of(holderScript), VelTest::signHex(holderScript)))
            + app("Environment",
                  target(os, "packages/environment.sh", md5Of(environment), VelTest::signHex(environment)))
            + app("Tampered", target(os, "packages/tampered.sh", md5Of(tampered), VelTest::signHex("other\n")))
            + app("Foreign", target(os, "packages/demo.zip", zipMd5, zipSignature, "zip", "evil-stdout.txt"))
            + app("Missing", target(os, "packages/missing.zip", "m", zipSignature, "zip", "bin/hello.sh"))
            + app("SlowPackage", target(os, "packages/slow.zip", "s", zipSignature, "zip", "bin/hello.sh"))
            + app("StalledPackage", target(os, "packages/stalled.zip", "st", zipSignature, "zip", "bin/hello.sh"))
            + app("Late", target(os, "packages/late.zip", "late", zipSignature, "zip", "bin/hello.sh"))
            + app("Local", target(os, "file://" + packages.toUtf8() + "echo", echoMd5, echoSignature))
            + app("ForgedMd5", target(os, "packages/tampered.sh", "abc&#10;" + forgedLine + "md5",
                                      VelTest::signHex("other\n")))
            + app("ForgedExe", target(platform, "packages/echo-forged", echoMd5, echoSignature, "",
                                      "run&#13;&#10;" + forgedLine + "exe"));
        const QByteArray versionsBytes = VelTest::readBytes(packages + "versions.zip");
        const auto versionsApp = [&](const QByteArray& name, const QByteArray& executable) {
            return app(name, target(os, "packages/versions.zip", md5Of(versionsBytes), VelTest::signHex(versionsBytes),
                                    "zip", executable));
        };
        manifest += versionsApp("Plain", "bin/run") + versionsApp("Dotted", "./bin/run")
            + versionsApp("Slashes", "bin//run") + versionsApp("Linked", "cur/bin/run")
            + versionsApp("Planted", "bin/planted-stdout.txt");
        for (const QByteArray order : {"first", "last"}) {
            const QByteArray chainBytes = VelTest::readBytes(packages + "chain-" + order + ".zip");
            manifest += app("Chain-" + order, target(os, "packages/chain-" + order + ".zip", md5Of(chainBytes),
                                                     VelTest::signHex(chainBytes), "zip", "a/victim"));
        }
        manifest += "</helper>\n";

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
        HttpsResponse oneLine;
        oneLine.body = "<helper version=\"1.0\"><app name=\"Other\"/></helper>";
        server.serve("/one-line.xml", oneLine);
        HttpsResponse oversized;
        oversized.body = manifest + QByteArray(4 * 1024 * 1024, '\n');
        server.serve("/oversized.xml", oversized);
        HttpsResponse entities;
        entities.body = "<!DOCTYPE helper [<!ENTITY e \"Fresh\">]>\n<helper version=\"1.0\"><app name=\"&e;\"/></helper>\n";
        server.serve("/entities.xml", entities);
        HttpsResponse never;
        never.delayMs = -1;
        server.serve("/packages/stalled.zip", never);
        // Were it followed, the launch would go on to "Unknown application".
        for (const int status : {301, 302, 307}) {
            HttpsResponse moved;
            moved.status = status;
            moved.headers = {{"Location", server.url("/manifest.xml").toEncoded()}};
            moved.body = "<html><body>moved</body></html>\n";
            server.serve("/moved-" + QString::number(status) + ".xml", moved);
        }
        // Each held back for less than the downloads' stall guard, together
        // for longer than a connection may stay silent between requests.
        manifestAnswer.delayMs = 18000;
        server.serve("/late.xml", manifestAnswer);
        HttpsResponse latePackage;
        latePackage.body = zipBytes;
        latePackage.delayMs = 18000;
        server.serve("/packages/late.zip", latePackage);

        QVERIFY(QDir(agent.home.path()).mkdir("logs"));
        agent.setVariable("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", agent.home.path() + "/logs");
        QVERIFY2(startAgent(agent, cacheBase()),
                 "the agent did not start; it needs user namespaces (unshare --user --mount)");
        // Debug lines tell how concurrent launches were told apart.
        HttpsClient panel(agent.port);
        QVERIFY(panel.exchange("POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port)
                               + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 10\r\n\r\n"
                                 "logLevel=5")
                    .startsWith("HTTP/1.1 200 "));
    }

    void launchIsFollowedThroughHeartbeats()
    {
        // A period of 2 s leaves a loaded machine room between beats.
        QByteArray target = launchTarget(address("/manifest.xml"), "Demo", "live", "a b");
        QCOMPARE(get(target.replace("&heartbeat=1", "&heartbeat=2")).json(), launched("live"));
        QTRY_COMPARE_WITH_TIMEOUT(status("live").value("stdout").toString(), QString("hello a b\n"), 10000);
        const QString program = packageFolder("Demo", zipMd5) + "/bin/hello.sh";
        QCOMPARE(status("live").value("filename").toString(), program);
        QVERIFY(isOwnerReadExecuteOnly(program));

        // Beats over twice the period keep it alive.
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(get("/api/v1/tasks/live/heartbeat").json(), failed(0, "Success"));
            QTest::qWait(500);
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
        // Its program must have started before it is taken away.
        QTRY_VERIFY_WITH_TIMEOUT(status("again").value("stdout").toString().startsWith("hello"), 10000);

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
        // A launch that ends without a package leaves no folder it made.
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
        QTest::newRow("manifest over 4 MiB") << QByteArray("/oversized.xml") << QByteArray("Fresh") << 2001
                                             << manifestFailed << true;
        QTest::newRow("package not found") << QByteArray("/manifest.xml") << QByteArray("Missing") << 2002 << packageFailed << true;
        QTest::newRow("package timed out") << QByteArray("/manifest.xml") << QByteArray("SlowPackage") << 2002
                                           << "Download timed out for app file" << true;
        QTest::newRow("package from a file") << QByteArray("/manifest.xml") << QByteArray("Local") << 2002 << packageFailed << true;
        for (const int status : {301, 302, 307})
            QTest::newRow(qPrintable("manifest redirected " + QString::number(status)))
                << "/moved-" + QByteArray::number(status) + ".xml" << QByteArray("Fresh") << 2001
                << "Manifest URL answered with a redirect, which is not followed" << true;
        QTest::newRow("not a manifest") << QByteArray("/broken.xml") << QByteArray("Fresh") << 5000
                                        << "Could not parse manifest file" << true;
        QTest::newRow("entities declared") << QByteArray("/entities.xml") << QByteArray("Fresh") << 5000
                                           << "Could not parse manifest file" << true;
        // Read whole though it holds no line break: the name is looked up.
        QTest::newRow("manifest on one line") << QByteArray("/one-line.xml") << QByteArray("Fresh") << 6000
                                              << "Unknown application" << true;
        QTest::newRow("unknown application") << QByteArray("/manifest.xml") << QByteArray("Nobody") << 6000
                                             << "Unknown application" << true;
        QTest::newRow("name in another case") << QByteArray("/manifest.xml") << QByteArray("demo") << 6000
                                              << "Unknown application" << true;
        QTest::newRow("tampered package") << QByteArray("/manifest.xml") << QByteArray("Tampered") << 7000 << rejected << true;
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
        // Nor an empty package folder, which retries would pile up.
        for (const QFileInfo& folder : QDir(appFolder(appName)).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            QVERIFY2(!QDir(folder.filePath()).isEmpty(), qPrintable(folder.filePath()));
    }

    // Each retry fetches it anew, and none leaves a package or a folder.
    void rejectedDownloadIsFetchedAgain()
    {
        const int before = server.requestCount("/packages/tampered.sh");
        for (int i = 1; i <= 3; ++i) {
            QCOMPARE(launch("Tampered", "tampered").json(), failed(7000, "Could not validate app signature"));
            QCOMPARE(server.requestCount("/packages/tampered.sh"), before + i);
        }
        QCOMPARE(QDir(appFolder("Tampered")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // Any spelling that names a file extracted from the package starts it,
    // also through a link of the archive.
    void executableSpellings_data()
    {
        QTest::addColumn<QByteArray>("appName");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("output");
        QTest::newRow("plain") << QByteArray("Plain") << "bin/run" << "hello x\n";
        QTest::newRow("dot first") << QByteArray("Dotted") << "bin/run" << "hello x\n";
        QTest::newRow("two slashes") << QByteArray("Slashes") << "bin/run" << "hello x\n";
        QTest::newRow("through an archive link") << QByteArray("Linked") << "v1/bin/run" << "v1 x\n";
    }

    void executableSpellings()
    {
        QFETCH(QByteArray, appName);
        QFETCH(QString, program);
        QFETCH(QString, output);
        const QByteArray taskId = "spelled-" + appName;
        QCOMPARE(launch(appName, taskId, "x").json(), launched(taskId));
        QTRY_COMPARE_WITH_TIMEOUT(status(taskId).value("stdout").toString(), output, 10000);
        const QString folder = packageFolderOf(appName, "versions.zip");
        QCOMPARE(status(taskId).value("filename").toString(), folder + "/" + program);
        QVERIFY(isOwnerReadExecuteOnly(folder + "/" + program));
    }

    // A file in the package folder that the archive does not hold, such as a
    // task's output, is never started nor made executable.
    void fileBesideThePackageIsRefused()
    {
        const QString rejected = "Could not validate app signature";
        QCOMPARE(launch("Planted", "planted").json(), failed(7000, rejected));
        const QString planted = packageFolderOf("Planted", "versions.zip") + "/bin/planted-stdout.txt";
        plantProgram(planted);
        QCOMPARE(launch("Planted", "planted").json(), failed(7000, rejected));
        verifyUntouched(planted);
        QVERIFY(agent.log().contains("Executable is not part of the package:  bin/planted-stdout.txt it is not a file of the package "));
    }

    // A link of the package in the place of a task's output file is neither
    // written through nor read as the task's output: the program does not
    // start, and the log says why.
    void outputNeverFollowsALink()
    {
        {
            VelTest::ZipWriter zip(files.filePath("packages/linked-output.zip"));
            QVERIFY(zip.addFile("bin/hello.sh", helloScript) && zip.addFile("bin/data.txt", "package data\n")
                    && zip.addLink("bin/victim-stdout.txt", "data.txt") && zip.close("\n"));
        }
        const QByteArray manifest = serveZipApp("LinkedOutput", "linked-output.zip", "bin/hello.sh");
        QCOMPARE(get(launchTarget(manifest, "LinkedOutput", "victim", "x")).json(), launched("victim"));
        QTRY_VERIFY_WITH_TIMEOUT(status("victim").value("terminated").toBool(), 10000);
        QCOMPARE(status("victim").value("stdout").toString(), QString());
        const QString bin = packageFolderOf("LinkedOutput", "linked-output.zip") + "/bin/";
        QCOMPARE(VelTest::readFile(bin + "data.txt"), QString("package data\n"));
        QVERIFY(QFileInfo(bin + "victim-stdout.txt").isSymLink());
        QVERIFY(agent.log().contains("victim-stdout.txt: Too many levels of symbolic links "));
    }

    // A program of the package makes a FIFO where a task's output file
    // goes, and holds it open for writing or not: the task's program does not
    // start, the log says why, and every status is answered while the FIFO's
    // program runs.
    void outputThatIsNoFileStallsNothing_data()
    {
        QTest::addColumn<QByteArray>("hold");
        QTest::newRow("with a writer") << QByteArray("hold");
        QTest::newRow("without a reader") << QByteArray("none");
    }

    void outputThatIsNoFileStallsNothing()
    {
        QFETCH(QByteArray, hold);
        const QByteArray manifest = serveTicker("Fifo");
        const QByteArray taskId = "fifo-" + hold;
        const QByteArray maker = taskId + "-maker";
        const QByteArray makes = "fifo " + taskId + "-stdout.txt " + hold;
        QCOMPARE(get(withHeartbeat(launchTarget(manifest, "Fifo", maker, makes), 2)).json(), launched(maker));
        QVERIFY(beatUntil(maker, [&] { return status(maker).value("stdout") == "made\n"; }));
        QCOMPARE(get(launchTarget(manifest, "Fifo", taskId, "j 1")).json(), launched(taskId));
        // Within a bound the FIFO's program outlives.
        const auto ended = [&] {
            const QJsonObject task = get("/api/v1/tasks/" + taskId, 0, 10000).json();
            return task.value("terminated").toBool() && !task.value("running").toBool()
                && task.value("stdout") == QString();
        };
        QVERIFY(beatUntil(maker, ended));
        QCOMPARE(get("/api/v1/tasks", 0, 10000).status, 200);
        QVERIFY(status(maker).value("running").toBool());
        const QString bin = packageFolderOf("Fifo", "ticker.zip") + "/bin/";
        QVERIFY(agent.log().contains("failed to start app with executable: " + bin + "tick.sh error: cannot open its output file "
                                     + bin + taskId + "-stdout.txt: not a regular file "));
        struct stat fifo;
        QVERIFY(lstat(QFile::encodeName(bin + taskId + "-stdout.txt").constData(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
    }

    // Links of the archive that lead out of the package folder, whatever
    // their order: the unpack is not whole, so nothing is started, nothing
    // outside is changed, and neither the tree nor the package is left.
    void linkChainsLeadNowhereOutside_data()
    {
        QTest::addColumn<QByteArray>("appName");
        QTest::newRow("outer link first") << QByteArray("Chain-first");
        QTest::newRow("outer link last") << QByteArray("Chain-last");
    }

    void linkChainsLeadNowhereOutside()
    {
        QFETCH(QByteArray, appName);
        const QString victim = appFolder(appName) + "/victim";
        plantProgram(victim);
        const QByteArray taskId = "chain-" + appName;
        QCOMPARE(launch(appName, taskId).json(), failed(2002, "Could not unpack app file"));
        verifyUntouched(victim);
        QCOMPARE(get("/api/v1/tasks/" + taskId).status, 404);
        QCOMPARE(entriesOf(appFolder(appName)), QStringList{"victim"});
    }

    // Packages written by the tools people use. Those extracted whole run,
    // and their program starts another program of the package. Where any
    // entry could not be extracted as the archive has it, the launch says so,
    // starts nothing and leaves no folder.
    void toolPackages_data()
    {
        VelTest::addUndecodableArchiveRows();
        QTest::newRow("Info-ZIP") << "zip" << QString();
        QTest::newRow("Info-ZIP, Zip64") << "zip-fz" << QString();
        QTest::newRow("Python, Zip64 throughout") << "py-zip64" << QString();
    }

    void toolPackages()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QByteArray appName = "Tool-" + kind.toUtf8();
        if (VelTest::makeToolArchive(kind, files.filePath("packages/" + kind + ".zip"))
            == VelTest::ToolArchive::ToolMissing)
            QSKIP("the tool that makes this archive is not installed");
        const QByteArray manifest = serveZipApp(appName, kind + ".zip", "cur/run");
        const QByteArray taskId = "tool-" + kind.toUtf8();
        const QString folder = packageFolderOf(appName, kind + ".zip");
        const int before = agent.log().size();
        const QJsonObject answer = get(launchTarget(manifest, appName, taskId, "x")).json();
        if (reason.isEmpty()) {
            QCOMPARE(answer, launched(taskId));
            QTRY_COMPARE_WITH_TIMEOUT(status(taskId).value("stdout").toString(), QString("run x\nhelper\n"), 10000);
            QCOMPARE(status(taskId).value("filename").toString(), folder + "/bin/run");
            QVERIFY(isOwnerReadExecuteOnly(folder + "/bin/run"));
            return;
        }
        QCOMPARE(answer, failed(2002, "Could not unpack app file"));
        QCOMPARE(get("/api/v1/tasks/" + taskId).status, 404);
        QVERIFY(!QFileInfo::exists(appFolder(appName)));
        const QString log = agent.log().mid(before);
        QVERIFY2(log.contains(QRegularExpression("ERROR: Failed to extract  data.txt  at index  \\d reason: "
                                                 + QRegularExpression::escape(reason) + " ")),
                 qPrintable(log));
        QVERIFY(log.contains("Could not unpack app file:  " + folder));
    }

    // The damaged file is neither started nor copied on: a fresh copy is
    // fetched into a new folder, and used from then on.
    void damagedCachedPackageIsFetchedAgain()
    {
        QVERIFY(QFile::copy(files.filePath("packages/demo.zip"), files.filePath("packages/damaged.zip")));
        const QByteArray manifest = serveZipApp("Damaged", "damaged.zip", "bin/hello.sh");
        QCOMPARE(get(launchTarget(manifest, "Damaged", "damaged-1")).json(), launched("damaged-1"));
        const QString cached = packageFolderOf("Damaged", "damaged.zip") + "/damaged.zip";
        QVERIFY(QFile::resize(cached, QFileInfo(cached).size() / 2));
        for (const QByteArray taskId : {"damaged-2", "damaged-3"}) {
            QCOMPARE(get(launchTarget(manifest, "Damaged", taskId)).json(), launched(taskId));
            QCOMPARE(status(taskId).value("filename").toString(),
                     packageFolderOf("Damaged", "damaged.zip") + "_1/bin/hello.sh");
        }
        QCOMPARE(server.requestCount("/packages/damaged.zip"), 2);
    }

    // Launches that overlap the package's download wait for it and share its
    // one folder.
    void concurrentLaunchesShareOneFolder()
    {
        HttpsResponse slow;
        slow.body = VelTest::readBytes(files.filePath("packages/demo.zip"));
        slow.delayMs = 500;
        server.serve("/packages/shared.zip", slow);
        QVERIFY(VelTest::writeFile(files.filePath("packages/shared.zip"), slow.body));
        const QByteArray manifest = serveZipApp("Shared", "shared.zip", "bin/hello.sh");
        std::vector<std::unique_ptr<HttpsClient>> pages;
        for (int i = 0; i < 5; ++i) {
            pages.emplace_back(new HttpsClient(agent.port));
            pages.back()->send(HttpsClient::get(launchTarget(manifest, "Shared", "shared-" + QByteArray::number(i))));
        }
        for (int i = 0; i < 5; ++i) {
            const QByteArray taskId = "shared-" + QByteArray::number(i);
            QCOMPARE(HttpAnswer::fromRaw(pages[size_t(i)]->exchange(QByteArray(), 15000)).json(), launched(taskId));
        }
        QCOMPARE(server.requestCount("/packages/shared.zip"), 1);
        QCOMPARE(entriesOf(appFolder("Shared")), QStringList{"checksum_" + zipMd5});
    }

    // An agent killed while it unpacks leaves no tree that a later launch
    // takes for whole: the next agent unpacks the package again.
    void unpackCutOffByACrashIsDoneAgain()
    {
        const qint64 dataSize = 200 * 1024 * 1024;
        {
            VelTest::ZipWriter zip(files.filePath("packages/large.zip"));
            QVERIFY(zip.addFile("bin/hello.sh", helloScript) && zip.addZeros("data.bin", dataSize)
                    && zip.close("Large package\n"));
        }
        const QByteArray manifest = serveZipApp("Large", "large.zip", "bin/hello.sh");
        VelTest::AgentProcess crashing;
        crashing.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        QVERIFY(crashing.start());
        const QString appIn = crashing.home.path() + "/.cache/Velmarion/tmp/VelmarionHelper_Large/";
        const QString folderName = QFileInfo(packageFolderOf("Large", "large.zip")).fileName();
        const QString staging = appIn + ".staging-" + folderName;
        HttpsClient page(crashing.port);
        page.send(HttpsClient::get(launchTarget(manifest, "Large", "large-1")));
        // Its program comes first, its data takes a while.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(staging + "/bin/hello.sh"), 20000);
        crashing.process.kill();
        QVERIFY(crashing.process.waitForFinished());
        QVERIFY(QFileInfo::exists(staging));
        QVERIFY(!QFileInfo::exists(appIn + folderName + "/bin/hello.sh"));

        QVERIFY(QFile::remove(crashing.logFile()));
        QVERIFY(crashing.start());
        QVERIFY(!QFileInfo::exists(staging));
        QCOMPARE(get(launchTarget(manifest, "Large", "large-2", "again"), crashing.port).json(), launched("large-2"));
        QCOMPARE(QFileInfo(appIn + folderName + "/data.bin").size(), dataSize);
        const auto task = [&] { return get("/api/v1/tasks/large-2", crashing.port).json(); };
        QTRY_COMPARE_WITH_TIMEOUT(task().value("stdout").toString(), QString("hello again\n"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(task().value("terminated").toBool(), 10000);
    }

    // Manifest values are the manifest server's to choose, and are logged.
    void manifestValuesStayOnTheirLine_data()
    {
        QTest::addColumn<QByteArray>("appName");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("md5") << QByteArray("ForgedMd5") << QString("abc\\n" + forgedLine + "md5");
        QTest::newRow("executable name") << QByteArray("ForgedExe") << QString("run\\r\\n" + forgedLine + "exe");
    }

    void manifestValuesStayOnTheirLine()
    {
        QFETCH(QByteArray, appName);
        QFETCH(QString, escaped);
        const int before = agent.log().size();
        QCOMPARE(launch(appName, "forged").json().value("data").toObject().value("code").toInt(), 7000);
        const QStringList lines = agent.log().mid(before).split('\n');
        QVERIFY(!lines.filter(escaped).isEmpty());
        for (const QString& line : lines)
            QVERIFY2(!line.startsWith(forgedLine.left(10)), qPrintable(line));
    }

    // Every identifier a launch takes is reached the way a page writes it
    // with encodeURIComponent; one that could not be is refused at launch.
    void taskIdentifiers_data()
    {
        QTest::addColumn<QByteArray>("taskId");
        QTest::addColumn<bool>("usable");
        QTest::newRow("slash") << QByteArray("page/7") << true;
        QTest::newRow("percent") << QByteArray("50%off") << true;
        QTest::newRow("dots between slashes") << QByteArray("a/../b") << true;
        QTest::newRow("three dots") << QByteArray("...") << true;
        QTest::newRow("dot") << QByteArray(".") << false;
        QTest::newRow("two dots") << QByteArray("..") << false;
        // The output file's name adds 11 bytes; a file name has at most 255.
        QTest::newRow("longest") << QByteArray(244, 'L') << true;
        QTest::newRow("too long") << QByteArray(245, 'L') << false;
        QTest::newRow("too long in UTF-8") << QByteArray("\xc3\xa9").repeated(123) << false;
        // Each "/" takes three bytes of the name, "%2F".
        QTest::newRow("too long once escaped") << QByteArray(82, '/') << false;
    }

    void taskIdentifiers()
    {
        QFETCH(QByteArray, taskId);
        QFETCH(bool, usable);
        const int manifests = server.requestCount("/manifest.xml");
        const QByteArray task = "/api/v1/tasks/" + taskId.toPercentEncoding();
        if (!usable) {
            QCOMPARE(launch("Demo", taskId).json(), failed(1000, "Invalid task id"));
            QCOMPARE(server.requestCount("/manifest.xml"), manifests);
            for (const QJsonValue listed : tasks())
                QVERIFY(listed.toObject().value("taskId").toString() != QString::fromUtf8(taskId));
            return;
        }
        QCOMPARE(launch("Demo", taskId).json(), launched(taskId));
        QCOMPARE(get(task + "/heartbeat").json(), failed(0, "Success"));
        QTRY_COMPARE_WITH_TIMEOUT(get(task).json().value("stdout").toString(), QString("hello \n"), 10000);
        QCOMPARE(get(task).json().value("taskId").toString(), QString::fromUtf8(taskId));
    }

    // Heartbeats tell the end from the moment the status shows it, and
    // heartbeats and status go to a new task, not to the ended one. With
    // slots left empty, the ended task keeps its own and its output.
    void endedTaskIdLaunchedAgain()
    {
        QCOMPARE(launch("Raw", "relaunch", "first").json(), launched("relaunch"));
        QTRY_VERIFY_WITH_TIMEOUT(status("relaunch").value("stdout") == "[first]\nto stderr\n"
                                     && !status("relaunch").value("running").toBool(),
                                 10000);
        QCOMPARE(get("/api/v1/tasks/relaunch/heartbeat").json(), failed(1000, "Process is terminated"));
        QTRY_VERIFY_WITH_TIMEOUT(status("relaunch").value("terminated").toBool(), 10000);

        QCOMPARE(launch("Demo", "relaunch", "second").json(), launched("relaunch"));
        const QList<QJsonObject> both = tasksOf("relaunch");
        QCOMPARE(both.size(), 2);
        const QJsonObject ended = both[0].value("terminated").toBool() ? both[0] : both[1];
        QCOMPARE(ended.value("stdout").toString(), QString("[first]\nto stderr\n"));
        QVERIFY(QFileInfo::exists(QFileInfo(ended.value("filename").toString()).path() + "/relaunch-stdout.txt"));
        QCOMPARE(get("/api/v1/tasks/relaunch/heartbeat").json(), failed(0, "Success"));
        QTRY_COMPARE_WITH_TIMEOUT(status("relaunch").value("stdout").toString(), QString("hello second\n"), 10000);
        QVERIFY(!status("relaunch").value("terminated").toBool());
    }

    void twoLaunchesOfOneTaskId()
    {
        const QByteArray manifest = address("/twins.xml");
        const int packages = server.requestCount("/packages/echo");
        HttpsClient first(agent.port);
        HttpsClient second(agent.port);
        first.send(HttpsClient::get(launchTarget(manifest, "Twin1", "twin", "one")));
        second.send(HttpsClient::get(launchTarget(manifest, "Twin2", "twin", "two")));
        QCOMPARE(HttpAnswer::fromRaw(first.exchange(QByteArray(), 15000)).json(), launched("twin"));
        QCOMPARE(HttpAnswer::fromRaw(second.exchange(QByteArray(), 15000)).json(), launched("twin"));

        // One transfer each of manifest and package, and each launch started its own program.
        QCOMPARE(server.requestCount("/twins.xml"), 1);
        QCOMPARE(server.requestCount("/packages/echo"), packages + 1);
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

    // The page's request waits as long as the launch takes.
    void slowLaunchIsAnswered()
    {
        HttpsClient page(agent.port);
        const QByteArray answer = page.exchange(HttpsClient::get(launchTarget(address("/late.xml"), "Late", "late")), 60000);
        QCOMPARE(HttpAnswer::fromRaw(answer).json(), launched("late"));
    }

    void stalledDownloadsAnswerTimedOut()
    {
        HttpsResponse never;
        never.delayMs = -1;
        server.serve("/stalled.xml", never);
        HttpsClient first(agent.port), second(agent.port), package(agent.port);
        first.send(HttpsClient::get(launchTarget(address("/stalled.xml"), "Demo", "stalled-1")));
        second.send(HttpsClient::get(launchTarget(address("/stalled.xml"), "Demo", "stalled-2")));
        package.send(HttpsClient::get(launchTarget(address("/manifest.xml"), "StalledPackage", "stalled-3")));
        const QJsonObject manifestTimedOut = failed(2001, "Download timed out for manifest file");
        QCOMPARE(HttpAnswer::fromRaw(first.exchange(QByteArray(), 40000)).json(), manifestTimedOut);
        QCOMPARE(HttpAnswer::fromRaw(second.exchange(QByteArray(), 10000)).json(), manifestTimedOut);
        QCOMPARE(HttpAnswer::fromRaw(package.exchange(QByteArray(), 20000)).json(),
                 failed(2002, "Download timed out for app file"));
        QCOMPARE(server.requestCount("/stalled.xml"), 1);

        // Nothing of the dead transfer is joined: the next launch fetches anew.
        HttpsResponse manifestAnswer;
        manifestAnswer.body = "<helper version=\"1.0\"/>\n";
        server.serve("/stalled.xml", manifestAnswer);
        QCOMPARE(get(launchTarget(address("/stalled.xml"), "Demo", "stalled-4")).json(),
                 failed(6000, "Unknown application"));
        QCOMPARE(server.requestCount("/stalled.xml"), 2);
    }

    // A launch holds a runner slot, and its page one of the five places for
    // requests that wait, while its download runs; launches of one address
    // share one transfer. A server that trickles (a byte each 250 ms, which
    // never looks stalled) holds a waiting page only until the manifest's
    // deadline or the package's low-speed rule ends the transfer; a page that
    // has gone holds nothing, and nor does its transfer. Each row has an
    // agent of its own, whose slots or waiting room it fills; where pages
    // wait, the agent's figures are shortened to 4 seconds.
    void tricklingDownloadsHoldNothingLong_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QByteArray>("trickled"); // the path whose answer trickles
        QTest::addColumn<bool>("pagesGone");
        QTest::addColumn<QJsonObject>("answer"); // to a page that waits
        const QJsonObject manifestTimedOut = failed(2001, "Download timed out for manifest file");
        const QJsonObject packageTimedOut = failed(2002, "Download timed out for app file");
        QTest::newRow("manifest, pages gone") << QByteArray("/trickle.xml") << QByteArray("/trickle.xml") << true
                                              << QJsonObject();
        QTest::newRow("package, pages gone") << QByteArray("/trickle-package.xml") << QByteArray("/packages/trickle.zip")
                                             << true << QJsonObject();
        QTest::newRow("manifest, pages wait") << QByteArray("/trickle.xml") << QByteArray("/trickle.xml") << false
                                              << manifestTimedOut;
        QTest::newRow("package, pages wait") << QByteArray("/trickle-package.xml") << QByteArray("/packages/trickle.zip")
                                             << false << packageTimedOut;
    }

    void tricklingDownloadsHoldNothingLong()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(QByteArray, trickled);
        QFETCH(bool, pagesGone);
        QFETCH(QJsonObject, answer);

        HttpsResponse manifestAnswer;
        manifestAnswer.body = "<?xml version=\"1.0\"?>\n<helper version=\"1.0\">\n"
            + app("Trickle", target(VelHelper::OSDetection::getOS().toUtf8(), "packages/trickle.zip", "trickle", "00",
                                    "zip", "bin/hello.sh"))
            + "</helper>\n";
        server.serve("/trickle-package.xml", manifestAnswer);
        HttpsResponse trickle;
        trickle.body = manifestAnswer.body.repeated(100);
        trickle.trickleMs = 250;
        server.serve(QString(trickled), trickle);

        VelTest::AgentProcess fresh;
        if (!pagesGone)
            fresh.setVariable(VelHelper::PaceGuard::shortenedWindowVariable, "4000");
        QVERIFY(startAgent(fresh, fresh.home.path() + "/cache"));
        const QString url = server.url(trickled).toString();
        // Launches that wait for the trickling transfer, the first that started it included.
        const auto waiting = [&] {
            const QString log = fresh.log();
            return log.count("Download started for  " + url + " ") + log.count("Download not ready yet  " + url + " ");
        };

        std::vector<std::unique_ptr<HttpsClient>> pages;
        for (int i = 0; i < (pagesGone ? 32 : 5); ++i) {
            pages.emplace_back(new HttpsClient(fresh.port));
            pages.back()->send(HttpsClient::get(launchTarget(address(manifest), "Trickle", "trickle")));
            QTRY_COMPARE_WITH_TIMEOUT(waiting(), i + 1, 15000);
            if (pagesGone)
                pages.back()->reset();
        }
        if (!pagesGone) {
            for (const auto& page : pages)
                QCOMPARE(HttpAnswer::fromRaw(page->exchange(QByteArray(), 30000)).json(), answer);
            QCOMPARE(get("/api/v1/tasks", fresh.port).status, 200);
            QTRY_COMPARE_WITH_TIMEOUT(server.trickling(), 0, 5000);
        }
        // A slot for a page that waits: free again, or given up by a launch
        // whose page has gone while that launch's transfer runs on.
        QCOMPARE(get(launchTarget(address("/manifest.xml"), "Raw", "after-trickle"), fresh.port).json(),
                 launched("after-trickle"));
        QCOMPARE(server.trickling(), pagesGone ? 1 : 0);
    }

    // The page may leave once it asked: its launch still starts the program.
    void launchOfGonePageStarts()
    {
        HttpsResponse held;
        held.body = VelTest::readBytes(files.path() + "/manifest.xml");
        held.delayMs = 1000;
        server.serve("/held.xml", held);
        HttpsClient page(agent.port);
        page.send(HttpsClient::get(launchTarget(address("/held.xml"), "Raw", "page-gone")));
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/held.xml"), 1, 15000);
        page.reset();
        QTRY_COMPARE_WITH_TIMEOUT(tasksOf("page-gone").size(), 1, 15000);
    }

    // A package folder keeps the files of the program that runs from it,
    // whatever a later launch of the package asks. A program name the package
    // does not hold answers 7000 and changes nothing, also when both launches
    // share one download, whichever comes first; a program gone from the
    // folder is unpacked beside it. Long entry paths unpack; a link that
    // leaves the folder and comes back by the name it has while unpacked
    // does not.
    void packageFolderInUseStays_data()
    {
        QTest::addColumn<QByteArray>("holder"); // the program of a first launch, none when empty
        // 0: the second launch once the first runs; 1, 2: both share one
        // download, the holder's launch first or second.
        QTest::addColumn<int>("order");
        QTest::addColumn<QString>("removed"); // from the folder before the second launch
        QTest::addColumn<QByteArray>("executable");
        // A program more, or "up", a link into the folder by its name while unpacked.
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("suffix"); // of the folder the second launch runs from
        const QByteArray hold = "bin/hold.sh";
        const QByteArray missing = "missing.sh";
        const QByteArray none;
        QTest::newRow("missing program") << hold << 0 << QString() << missing << none << 7000 << QString();
        QTest::newRow("missing program, one download, holder first")
            << hold << 1 << QString() << missing << none << 7000 << QString();
        QTest::newRow("missing program, one download, holder second")
            << hold << 2 << QString() << missing << none << 7000 << QString();
        QTest::newRow("program gone") << hold << 0 << "bin/run.sh" << QByteArray("bin/run.sh") << none << 0 << "_1";
        // Over 256 bytes.
        const QByteArray deep = QByteArray("deep/").repeated(60) + "run.sh";
        QTest::newRow("long entry path") << none << 0 << QString() << deep << deep << 0 << QString();
        QTest::newRow("link into the staging folder")
            << none << 0 << QString() << QByteArray("bin/run.sh") << QByteArray("up") << 2002 << QString();
    }

    void packageFolderInUseStays()
    {
        QFETCH(QByteArray, holder);
        QFETCH(int, order);
        QFETCH(QString, removed);
        QFETCH(QByteArray, executable);
        QFETCH(QByteArray, entry);
        QFETCH(int, code);
        QFETCH(QString, suffix);
        const QByteArray appName = "Keep" + QByteArray::number(++keepRows);
        const QByteArray md5 = appName.toLower();
        const QString packageName = appName + ".zip";
        {
            VelTest::ZipWriter zip(files.filePath("packages/" + packageName));
            QVERIFY(zip.addFile("bin/hold.sh", holdScript, 0100755) && zip.addFile("bin/run.sh", helloScript, 0100755)
                    && zip.addFile("data.txt", "data\n"));
            if (entry == "up")
                QVERIFY(zip.addLink("up", "../.staging-checksum_" + md5 + "/bin/run.sh"));
            else if (!entry.isEmpty())
                QVERIFY(zip.addFile(entry, helloScript, 0100755));
            QVERIFY(zip.close("\n"));
        }
        if (order != 0) {
            HttpsResponse held;
            held.body = VelTest::readBytes(files.filePath("packages/" + packageName));
            held.delayMs = 1500;
            server.serve("/packages/" + packageName, held);
        }
        const QString folder = packageFolder(appName, md5);
        const QByteArray holderId = appName + "-holder";
        const QByteArray taskId = appName + "-second";
        const QByteArray other = launchTarget(serveZipApp(appName, packageName, executable, appName, md5), appName, taskId);
        const QByteArray holding = holder.isEmpty() ? QByteArray()
            : launchTarget(serveZipApp(appName, packageName, holder, appName + "-holder", md5), appName, holderId);

        HttpsClient first(agent.port), second(agent.port);
        HttpAnswer holderAnswer, answer;
        ino_t folderInode = 0;
        if (order == 0) {
            if (!holding.isEmpty()) {
                holderAnswer = HttpAnswer::fromRaw(first.exchange(HttpsClient::get(holding), 15000));
                QTRY_COMPARE_WITH_TIMEOUT(status(holderId).value("stdout").toString(), QString("hold\n"), 10000);
                folderInode = inodeOf(folder);
            }
            if (!removed.isEmpty())
                QVERIFY(QFile::remove(folder + "/" + removed));
            answer = HttpAnswer::fromRaw(second.exchange(HttpsClient::get(other), 15000));
        } else {
            first.send(HttpsClient::get(order == 1 ? holding : other));
            QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/packages/" + packageName), 1, 10000);
            second.send(HttpsClient::get(order == 1 ? other : holding));
            HttpAnswer& firstAnswer = order == 1 ? holderAnswer : answer;
            HttpAnswer& secondAnswer = order == 1 ? answer : holderAnswer;
            firstAnswer = HttpAnswer::fromRaw(first.exchange(QByteArray(), 15000));
            secondAnswer = HttpAnswer::fromRaw(second.exchange(QByteArray(), 15000));
            QTRY_COMPARE_WITH_TIMEOUT(status(holderId).value("stdout").toString(), QString("hold\n"), 10000);
        }
        QCOMPARE(server.requestCount("/packages/" + packageName), 1);

        QStringList folders{QFileInfo(folder).fileName()};
        if (code == 0) {
            QCOMPARE(answer.json(), launched(taskId));
            QTRY_COMPARE_WITH_TIMEOUT(status(taskId).value("stdout").toString(), QString("hello \n"), 10000);
            QCOMPARE(status(taskId).value("filename").toString(), folder + suffix + "/" + executable);
            folders << QFileInfo(folder + suffix).fileName();
            folders.removeDuplicates();
        } else {
            QCOMPARE(answer.json(), failed(code, code == 7000 ? "Could not validate app signature"
                                                              : "Could not unpack app file"));
            // Not unpacked, its own download goes.
            if (code == 2002)
                folders.clear();
        }
        QCOMPARE(entriesOf(appFolder(appName)), folders);
        if (holder.isEmpty())
            return;
        QCOMPARE(holderAnswer.json(), launched(holderId));
        QCOMPARE(status(holderId).value("stdout").toString(), QString("hold\n"));
        QCOMPARE(status(holderId).value("filename").toString(), folder + "/" + holder);
        QVERIFY(QFileInfo::exists(folder + "/data.txt"));
        if (folderInode)
            QCOMPARE(inodeOf(folder), folderInode);
    }

    // Identifiers that one file name would confuse each keep their own output.
    void eachTaskIdHasItsOwnOutput()
    {
        const QList<QByteArray> taskIds = {"tab/7", "tab_7"};
        for (const QByteArray& taskId : taskIds)
            QCOMPARE(launch("Demo", taskId, taskId).json(), launched(taskId));
        for (const QByteArray& taskId : taskIds)
            QTRY_COMPARE_WITH_TIMEOUT(status(taskId.toPercentEncoding()).value("stdout").toString(),
                                      "hello " + QString(taskId) + "\n", 10000);
    }

    // A second page launches with the identifier of a running task, in the
    // same package folder or another, and its task ends; a third launch with
    // it leaves that one its slot and output, slots being free. Only the first
    // page beats: its task lives on, each task writes and shows its own
    // output, and the identifier shows the earliest task that runs, then the
    // newest that ended.
    void taskIdSharedByPages_data()
    {
        QTest::addColumn<QByteArray>("otherApp");
        QTest::addColumn<int>("otherHeartbeat");
        QTest::newRow("same folder, no heartbeat") << QByteArray("Ticker") << 0;
        QTest::newRow("other folder, heartbeat") << QByteArray("Ticker2") << 3;
    }

    void taskIdSharedByPages()
    {
        QFETCH(QByteArray, otherApp);
        QFETCH(int, otherHeartbeat);
        // Beats come every second or so, also on a loaded machine.
        const int period = 3;
        const QByteArray taskId = "shared-" + otherApp;
        const QByteArray first = serveTicker("Ticker");
        const QByteArray other = serveTicker(otherApp);
        QCOMPARE(get(withHeartbeat(launchTarget(first, "Ticker", taskId, "a 0"), period)).json(), launched(taskId));
        QVERIFY(beatUntil(taskId, [&] { return countsUp(status(taskId), "a"); }));
        const QByteArray second = launchTarget(other, otherApp, taskId, "b 40");
        QCOMPARE(get(withHeartbeat(second, otherHeartbeat)).json(), launched(taskId));
        QVERIFY(beatUntil(taskId, [&] { return taskTagged(taskId, "b").value("terminated").toBool(); }));
        QString lines;
        for (int i = 1; i <= 40; ++i)
            lines += "b " + QString::number(i) + "\n";
        QCOMPARE(taskTagged(taskId, "b").value("stdout").toString(), lines);
        const QJsonObject alive = taskTagged(taskId, "a");
        QVERIFY(alive.value("running").toBool());
        QVERIFY(!alive.value("heartbeatFailure").toBool());
        QVERIFY(countsUp(alive, "a"));
        QCOMPARE(status(taskId).value("filename"), alive.value("filename"));
        QVERIFY(countsUp(status(taskId), "a"));

        QCOMPARE(get(withHeartbeat(launchTarget(other, otherApp, taskId, "c 0"), period)).json(), launched(taskId));
        QVERIFY(beatUntil(taskId, [&] { return countsUp(taskTagged(taskId, "c"), "c"); }));
        QCOMPARE(tasksOf(taskId).size(), 3);
        QCOMPARE(taskTagged(taskId, "b").value("stdout").toString(), lines);
        QVERIFY(countsUp(status(taskId), "a"));
        QVERIFY(beatUntil(taskId, [&] {
            return status(taskId).value("stdout").toString().size() > alive.value("stdout").toString().size();
        }));
        // The ended task keeps its file; the two that run write theirs.
        QStringList folders = {packageFolderOf("Ticker", "ticker.zip"), packageFolderOf(otherApp, "ticker.zip")};
        folders.removeDuplicates();
        int outputs = 0;
        for (const QString& folder : folders) {
            for (const QFileInfo& output : QDir(folder + "/bin").entryInfoList({taskId + "-stdout*"}, QDir::Files)) {
                QVERIFY2(!VelTest::readBytes(output.filePath()).contains('\0'), qPrintable(output.fileName()));
                ++outputs;
            }
        }
        QCOMPARE(outputs, 3);

        const auto allEnded = [&] {
            for (const QJsonObject& task : tasksOf(taskId)) {
                if (!task.value("terminated").toBool())
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allEnded(), 20000);
        QVERIFY(countsUp(status(taskId), "c"));
        QCOMPARE(get("/api/v1/tasks/" + taskId + "/heartbeat").json(), failed(1000, "Process is terminated"));
    }

    // A page beats for its task at its period while five launches wait, for
    // a slow download or while the main thread unpacks a big package: beats
    // are refused for room, yet each counts as it arrives, and the task lives
    // on.
    void heartbeatsHoldWhileTheAgentIsBusy_data()
    {
        QTest::addColumn<QByteArray>("appName");
        QTest::addColumn<int>("code");
        // Its download fails in the end, so the launches take no runner.
        QTest::newRow("slow package") << QByteArray("Held") << 2002;
        QTest::newRow("big package") << QByteArray("Big") << 0;
    }

    void heartbeatsHoldWhileTheAgentIsBusy()
    {
        QFETCH(QByteArray, appName);
        QFETCH(int, code);
        const int launches = 5;
        const QString packageName = appName.toLower() + ".zip";
        if (appName == "Held") {
            HttpsResponse slow = failing("Gateway timed out");
            slow.delayMs = 5000;
            server.serve("/packages/" + packageName, slow);
            QVERIFY(QFile::copy(files.filePath("packages/demo.zip"), files.filePath("packages/" + packageName)));
        } else {
            VelTest::ZipWriter zip(files.filePath("packages/" + packageName));
            QVERIFY(zip.addFile("bin/hello.sh", helloScript));
            for (int i = 0; i < 40000; ++i)
                QVERIFY(zip.addFile("data/" + QByteArray::number(i), "x"));
            QVERIFY(zip.close("\n"));
        }
        const QByteArray manifest = serveZipApp(appName, packageName, "bin/hello.sh");
        const QByteArray taskId = "beating-" + appName;
        // Its program runs until the agent ends it, however long the launches take.
        const QByteArray liveTarget = launchTarget(serveTicker("Ticker"), "Ticker", taskId, "live 0");
        QCOMPARE(get(withHeartbeat(liveTarget, 2)).json(), launched(taskId));

        std::vector<std::unique_ptr<HttpsClient>> pages;
        for (int i = 0; i < launches; ++i) {
            pages.emplace_back(new HttpsClient(agent.port));
            pages.back()->send(HttpsClient::get(launchTarget(manifest, appName, taskId + "-" + QByteArray::number(i))));
        }
        // As a page's timer beats: every half second, each beat on a
        // connection of its own, none waiting for the one before.
        std::vector<std::unique_ptr<HttpsClient>> beats;
        QByteArray firstAnswer;
        for (int i = 0; i < 60 && firstAnswer.isEmpty(); ++i) {
            beats.emplace_back(new HttpsClient(agent.port));
            beats.back()->send(HttpsClient::get("/api/v1/tasks/" + taskId + "/heartbeat"));
            firstAnswer = pages.front()->exchange(QByteArray(), 500);
        }
        const auto codeOf = [](const QByteArray& answer) {
            return HttpAnswer::fromRaw(answer).json().value("data").toObject().value("code").toInt(-1);
        };
        QCOMPARE(codeOf(firstAnswer), code);
        for (int i = 1; i < launches; ++i)
            QCOMPARE(codeOf(pages[size_t(i)]->exchange(QByteArray(), 15000)), code);
        // The queue was full: beats were refused for room.
        bool refused = false;
        for (const auto& beat : beats)
            refused = refused || HttpAnswer::fromRaw(beat->exchange(QByteArray(), 15000)).status == 429;
        QVERIFY(refused);

        const QJsonObject alive = status(taskId);
        QVERIFY(alive.value("running").toBool());
        QVERIFY(!alive.value("heartbeatFailure").toBool());
        QCOMPARE(get("/api/v1/tasks/" + taskId + "/heartbeat").json(), failed(0, "Success"));
    }

    // Both overrides name folders of another local user, who planted a
    // package folder holding the genuine package and a program of theirs,
    // and a log file that is a link to a file of ours. The agent uses its
    // default folders instead and says why.
    void overridesOfAnotherUserAreRefused()
    {
        const QString shared = files.filePath("shared");
        const QString planted = shared + "/cache/VelmarionHelper_Demo/checksum_" + zipMd5;
        plantProgram(planted + "/bin/hello.sh");
        QVERIFY(QFile::copy(files.filePath("packages/demo.zip"), planted + "/demo.zip"));
        QVERIFY(QDir().mkpath(shared + "/logs"));
        QVERIFY(VelTest::writeFile(shared + "/bashrc", "keep\n"));
        QVERIFY(QFile::link(shared + "/bashrc", shared + "/logs/VelmarionHelper.log"));
        for (const QString& folder : {shared + "/cache", shared + "/logs"}) {
            if (!VelTest::chownToOtherUser(folder))
                QSKIP("only root can give a folder to another user");
        }

        VelTest::AgentProcess other;
        other.setVariable("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", shared + "/cache");
        other.setVariable("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", shared + "/logs");
        other.logFolderRefused = true;
        other.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        QVERIFY(other.start());
        const int downloads = server.requestCount("/packages/demo.zip");
        QCOMPARE(get(launchTarget(address("/manifest.xml"), "Demo", "refused", "x"), other.port).json(),
                 launched("refused"));
        const auto task = [&] { return get("/api/v1/tasks/refused", other.port).json(); };
        QTRY_COMPARE_WITH_TIMEOUT(task().value("stdout").toString(), QString("hello x\n"), 10000);
        QCOMPARE(task().value("filename").toString(), other.home.path() + "/.cache/Velmarion/tmp/VelmarionHelper_Demo/checksum_"
                                                          + zipMd5 + "/bin/hello.sh");
        QCOMPARE(server.requestCount("/packages/demo.zip"), downloads + 1);
        verifyUntouched(planted + "/bin/hello.sh");
        QCOMPARE(VelTest::readFile(shared + "/bashrc"), QString("keep\n"));
        const QString log = other.log();
        QVERIFY(log.contains("ERROR: Alternate log folder not used, using the default one:  " + shared
                             + "/logs is not owned by this user "));
        QVERIFY(log.contains("ERROR: Alternate temp folder not used, using the default one:  " + shared
                             + "/cache is not owned by this user "));
        QTRY_VERIFY_WITH_TIMEOUT(task().value("terminated").toBool(), 10000);
    }

    // Ended from outside, the agent takes its normal way out; the programs it
    // started run on.
    void tasksOutliveTheAgent()
    {
        VelTest::AgentProcess other;
        other.trustOnly(VelTest::devKeysDir() + "/ca.pem");
        QVERIFY(other.start());
        QByteArray target = launchTarget(address("/manifest.xml"), "Demo", "outliving", "x");
        target.replace("&heartbeat=1", "&heartbeat=0");
        QCOMPARE(get(target, other.port).json(), launched("outliving"));
        // The package's program, once it has greeted: its sleep.
        const QByteArray home = "HOME=" + QFile::encodeName(other.home.path());
        const auto programs = [&home] {
            QList<qint64> pids;
            for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
                const QString proc = "/proc/" + entry;
                if (QFileInfo(QFileInfo(proc + "/exe").symLinkTarget()).fileName() == "sleep"
                    && VelTest::readBytes(proc + "/environ").split('\0').contains(home))
                    pids << entry.toLongLong();
            }
            return pids;
        };
        QTRY_COMPARE_WITH_TIMEOUT(programs().size(), 1, 10000);

        ::kill(pid_t(other.process.processId()), SIGTERM);
        // A sanitizer build looks for leaks first, for seconds on a busy machine.
        QVERIFY(other.process.waitForFinished(30000));
        QCOMPARE(other.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(other.process.exitCode(), 0);
        QVERIFY(other.log().contains("INFO: Shutting down on signal SIGTERM "));
        const QList<qint64> left = programs();
        QCOMPARE(left.size(), 1);
        ::kill(pid_t(left.first()), SIGKILL);
    }

    // What the agent sets for its own Qt reaches no program it starts: each
    // variable is as the agent found it, set or not.
    void programsGetTheAgentsEnvironment()
    {
        VelTest::AgentProcess other;
        other.setVariable("QT_LOGGING_RULES", "page.debug=true");
        QVERIFY(startAgent(other, other.home.path() + "/cache"));
        QCOMPARE(get(launchTarget(address("/manifest.xml"), "Environment", "environment"), other.port).json(),
                 launched("environment"));
        QString expected;
        for (const QByteArray& name : agentOnlyVariables) {
            const QString value = name == "QT_LOGGING_RULES" ? QString("page.debug=true")
                : qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name)
                                                   : QString("unset");
            expected += name + "=" + value + "\n";
        }
        QTRY_COMPARE_WITH_TIMEOUT(get("/api/v1/tasks/environment", other.port).json().value("stdout").toString(),
                                  expected, 10000);
    }

    // The cache keeps no more than launches need. A launch refused for want
    // of a runner slot downloads and unpacks nothing, also among launches
    // that overlap. After each new package an application keeps its two
    // newest package folders and those in use (here that of the task of the
    // launch before, which the next launch of its id frees, no slot being
    // empty), however the package goes or is named. A download or unpack
    // that would leave the cache's file system, a small tmpfs, short of free
    // space answers 2002, says why and leaves nothing of the package. Each
    // row has an agent of its own, whose slots or file system it fills.
    void cacheStaysBounded_data()
    {
        // The zip package's program and an entry of zero bytes beside it; no
        // program: the package is 20 MiB of line breaks.
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<qint64>("zeros");
        QTest::addColumn<bool>("onTmpfs");
        QTest::addColumn<bool>("chunked"); // the package sent without its size
        QTest::addColumn<int>("held");     // runner slots taken first, until the row ends
        // Launches sent at once, each naming an md5 of its own; the package is
        // held back, so that they overlap.
        QTest::addColumn<int>("overlapping");
        // Launches of one task id, each once the program before has ended;
        // `newMd5s`: each names an md5 of its own.
        QTest::addColumn<int>("relaunches");
        QTest::addColumn<bool>("newMd5s");
        QTest::addColumn<QList<int>>("codes"); // the answers in ascending order
        QTest::addColumn<int>("folders");      // of the application afterwards
        QTest::addColumn<QString>("logged");   // a pattern of the log

        const QByteArray hello = "#!/bin/sh\necho hello\n";
        const QByteArray none;
        const QList<int> refused{2002};
        QTest::newRow("one free slot, overlapping launches")
            << hello << qint64(0) << false << false << 31 << 5 << 0 << false << QList<int>{0, 8000, 8000, 8000, 8000}
            << 1 << QString();
        QTest::newRow("program that removes its own file")
            << QByteArray("#!/bin/sh\nrm -f \"$0\"\n") << qint64(0) << false << false << 31 << 0 << 4 << false
            << QList<int>{0, 0, 0, 0} << 2 << QString();
        QTest::newRow("one package under many md5 names")
            << hello << qint64(0) << false << false << 31 << 0 << 4 << true << QList<int>{0, 0, 0, 0} << 2 << QString();
        const QString download = "ERROR: Could not download .* not enough free space on the file system of ";
        QTest::newRow("download over the free-space line, size announced")
            << none << qint64(0) << true << false << 0 << 0 << 1 << false << refused << -1 << download;
        QTest::newRow("download over the free-space line, size not announced")
            << none << qint64(0) << true << true << 0 << 0 << 1 << false << refused << -1 << download;
        QTest::newRow("unpack over the free-space line")
            << hello << qint64(24 * 1024 * 1024) << true << false << 0 << 0 << 1 << false << refused << 0
            << "ERROR: Could not unpack .* not enough free space on the file system of ";
    }

    void cacheStaysBounded()
    {
        QFETCH(QByteArray, program);
        QFETCH(qint64, zeros);
        QFETCH(bool, onTmpfs);
        QFETCH(bool, chunked);
        QFETCH(int, held);
        QFETCH(int, overlapping);
        QFETCH(int, relaunches);
        QFETCH(bool, newMd5s);
        QFETCH(QList<int>, codes);
        QFETCH(int, folders);
        QFETCH(QString, logged);

        Tmpfs tmpfs;
        // 5% of it, 0.8 MiB, stays free.
        if (onTmpfs)
            QVERIFY(tmpfs.mount("16m"));
        VelTest::AgentProcess bounded;
        const QString cache = onTmpfs ? tmpfs.path() : bounded.home.path() + "/cache";
        QVERIFY(startAgent(bounded, cache));

        const QByteArray appName = "Bounded" + QByteArray::number(++boundedRows);
        const QString packageName = appName + (program.isEmpty() ? ".bin" : ".zip");
        HttpsResponse package;
        if (program.isEmpty()) {
            package.body = QByteArray(20 * 1024 * 1024, '\n');
        } else {
            VelTest::ZipWriter zip(files.filePath("packages/" + packageName));
            QVERIFY(zip.addFile("bin/run.sh", program, 0100755));
            if (zeros > 0)
                QVERIFY(zip.addZeros("data.bin", zeros));
            QVERIFY(zip.close("\n"));
            package.body = VelTest::readBytes(files.filePath("packages/" + packageName));
        }
        package.chunked = chunked;
        package.delayMs = overlapping > 0 ? 1000 : 0;
        server.serve("/packages/" + packageName, package);
        const QByteArray os = VelHelper::OSDetection::getOS().toUtf8();
        // The launch of the package under the md5 numbered `md5`.
        const auto launchNaming = [&](int md5, const QByteArray& taskId) {
            HttpsResponse manifest;
            manifest.body = "<?xml version=\"1.0\"?>\n<helper version=\"1.0\">\n"
                + app(appName, target(os, "packages/" + packageName.toUtf8(), "md5-" + QByteArray::number(md5),
                                      VelTest::signHex(package.body), program.isEmpty() ? "" : "zip",
                                      program.isEmpty() ? "" : "bin/run.sh"))
                + "</helper>\n";
            const QByteArray path = "/" + appName + "-" + QByteArray::number(md5) + ".xml";
            server.serve(path, manifest);
            return launchTarget(address(path), appName, taskId);
        };
        const auto codeOf = [](const HttpAnswer& answer) {
            return answer.json().value("data").toObject().value("code").toInt(-1);
        };

        const Gate gate(files.filePath("gate-" + appName));
        QVERIFY(gate.isHeld());
        for (int i = 0; i < held; ++i) {
            const QByteArray taskId = "held-" + QByteArray::number(i);
            const QByteArray holding = launchTarget(address("/manifest.xml"), "Holder", taskId, gate.path());
            QCOMPARE(get(withHeartbeat(holding, 0), bounded.port).json(), launched(taskId));
        }
        QList<int> answers;
        std::vector<std::unique_ptr<HttpsClient>> pages;
        for (int i = 0; i < overlapping; ++i) {
            pages.emplace_back(new HttpsClient(bounded.port));
            pages.back()->send(HttpsClient::get(launchNaming(i, "overlapping-" + QByteArray::number(i))));
        }
        for (const auto& page : pages)
            answers << codeOf(HttpAnswer::fromRaw(page->exchange(QByteArray(), 15000)));
        for (int i = 0; i < relaunches; ++i) {
            answers << codeOf(get(launchNaming(newMd5s ? i : 0, "again"), bounded.port));
            if (answers.last() == 0)
                QTRY_VERIFY_WITH_TIMEOUT(
                    get("/api/v1/tasks/again", bounded.port).json().value("terminated").toBool(), 10000);
        }
        std::sort(answers.begin(), answers.end());
        QCOMPARE(answers, codes);
        if (folders >= 0)
            QCOMPARE(QDir(cache + "/VelmarionHelper_" + appName).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
                     folders);
        if (!logged.isEmpty())
            QVERIFY2(bounded.log().contains(QRegularExpression(logged)), qPrintable(bounded.log().right(3000)));
    }

    // A launch takes away nothing but what it made and ends without. Kept
    // are the package folders of md5s that begin with its md5, a cached
    // package that fails its signature but passes another manifest's, and a
    // download that another launch joined and whose signature passes for
    // that one. Every write, a copy of a package downloaded before too,
    // leaves the cache's file system, a tmpfs, 5% of its size free, and a
    // launch refused for room leaves no folder; a file system that reports
    // no size is not full. Each row has an agent of its own.
    void launchesClearOnlyTheirOwn_data()
    {
        QTest::addColumn<QString>("tmpfs");          // its size; the cache is on none when empty
        QTest::addColumn<int>("dataSize");           // random bytes beside the program in the zip package
        QTest::addColumn<QByteArrayList>("cached");  // md5s the package sits under for the first launch's application
        QTest::addColumn<CacheLaunches>("launches"); // one after another, each of a manifest of its own
        // The launches after the first join its download, which is held back.
        QTest::addColumn<bool>("joined");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<int>("downloads");          // of the package
        QTest::addColumn<QStringList>("kept");       // the folders afterwards, as cacheFolders() gives them
        QTest::addColumn<QString>("logged");         // a pattern of the log

        QTest::newRow("md5 that begins cached ones'")
            << QString() << 0 << QByteArrayList{"victim-a", "victim-b"} << CacheLaunches{{"Victim", "victim", false}}
            << false << QList<int>{7000} << 1 << QStringList{"Victim/checksum_victim-a", "Victim/checksum_victim-b"}
            << QString();
        QTest::newRow("cached md5, another file's signature")
            << QString() << 0 << QByteArrayList{"victim"}
            << CacheLaunches{{"Victim", "victim", false}, {"Victim", "victim", true}} << false << QList<int>{7000, 0}
            << 1 << QStringList{"Victim/checksum_victim"} << QString();
        QTest::newRow("another file's signature first on one download")
            << QString() << 0 << QByteArrayList() << CacheLaunches{{"Shared", "shared", false}, {"Shared", "shared", true}}
            << true << QList<int>{7000, 0} << 1 << QStringList{"Shared/checksum_shared"} << QString();
        // 3.2 MiB stay free: ten copies of the 3 MiB package, each unpacked,
        // leave 3.9 MiB; an eleventh copy would leave 0.9 MiB.
        CacheLaunches names;
        QList<int> codes;
        QStringList kept;
        for (int i = 1; i <= 25; ++i) {
            names << CacheLaunch{"Copy" + QByteArray::number(i), "copied", true};
            codes << (i <= 10 ? 0 : 2002);
            if (i <= 10)
                kept << QString("Copy%1/checksum_copied").arg(i);
        }
        kept.sort();
        QTest::newRow("copies over the free-space line")
            << "64m" << 3 * 1024 * 1024 << QByteArrayList() << names << false << codes << 1 << kept
            << "ERROR: Could not copy the package .* not enough free space on the file system of .*: 3\\.0 MiB needed, ";
        QTest::newRow("file system without a size")
            << "0" << 0 << QByteArrayList() << CacheLaunches{{"Unsized", "unsized", true}} << false << QList<int>{0} << 1
            << QStringList{"Unsized/checksum_unsized"} << QString();
        QTest::newRow("small package over the free-space line")
            << "64k" << 80 * 1024 << QByteArrayList() << CacheLaunches{{"Small", "small", true}} << false
            << QList<int>{2002} << 1 << QStringList()
            << "ERROR: Could not download .*: 8\\d\\.\\d KiB needed, 64\\.0 KiB free, of which 3\\.2 KiB stays free ";
    }

    void launchesClearOnlyTheirOwn()
    {
        QFETCH(QString, tmpfs);
        QFETCH(int, dataSize);
        QFETCH(QByteArrayList, cached);
        QFETCH(CacheLaunches, launches);
        QFETCH(bool, joined);
        QFETCH(QList<int>, codes);
        QFETCH(int, downloads);
        QFETCH(QStringList, kept);
        QFETCH(QString, logged);

        Tmpfs mounted;
        if (!tmpfs.isEmpty())
            QVERIFY(mounted.mount(tmpfs));
        VelTest::AgentProcess own;
        const QString cache = tmpfs.isEmpty() ? own.home.path() + "/cache" : mounted.path();
        const QByteArray row = "Own" + QByteArray::number(++ownRows);
        const QString packageName = row + ".zip";
        {
            QByteArray data(dataSize, '\0');
            QRandomGenerator random(ownRows);
            for (char& byte : data)
                byte = char(random.generate());
            VelTest::ZipWriter zip(files.filePath("packages/" + packageName));
            QVERIFY(zip.addFile("bin/run.sh", "#!/bin/sh\necho hello\n", 0100755) && zip.addFile("data.bin", data)
                    && zip.close("\n"));
        }
        HttpsResponse package;
        package.body = VelTest::readBytes(files.filePath("packages/" + packageName));
        package.delayMs = joined ? 4000 : 0;
        server.serve("/packages/" + packageName, package);
        // As an earlier launch left it.
        for (const QByteArray& md5 : cached) {
            const QString folder = cache + "/VelmarionHelper_" + launches.first().app + "/checksum_" + md5;
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(VelTest::writeFile(folder + "/" + packageName, package.body));
        }
        if (QFileInfo::exists(cache))
            QVERIFY(QFile::setPermissions(cache, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(startAgent(own, cache));

        const auto launchTargetOf = [&](int i) {
            const CacheLaunch& launch = launches[i];
            const QByteArray manifest = row + "-" + QByteArray::number(i);
            const QByteArray signature = launch.genuine ? QByteArray() : VelTest::signHex("another file\n");
            return launchTarget(serveZipApp(launch.app, packageName, "bin/run.sh", manifest, launch.md5, signature),
                                launch.app, "task-" + QByteArray::number(i));
        };
        const auto codeOf = [](const HttpAnswer& answer) {
            return answer.json().value("data").toObject().value("code").toInt(-1);
        };
        QList<int> answers;
        std::vector<std::unique_ptr<HttpsClient>> pages;
        for (int i = 0; i < launches.size(); ++i) {
            if (!joined) {
                answers << codeOf(get(launchTargetOf(i), own.port));
                continue;
            }
            pages.emplace_back(new HttpsClient(own.port));
            pages.back()->send(HttpsClient::get(launchTargetOf(i)));
            if (i == 0)
                QTRY_COMPARE_WITH_TIMEOUT(server.requestCount("/packages/" + packageName), 1, 10000);
        }
        for (const auto& page : pages)
            answers << codeOf(HttpAnswer::fromRaw(page->exchange(QByteArray(), 15000)));
        QCOMPARE(answers, codes);
        QCOMPARE(server.requestCount("/packages/" + packageName), downloads);
        QCOMPARE(cacheFolders(cache), kept);
        if (!tmpfs.isEmpty()) {
            struct statvfs fs;
            QCOMPARE(statvfs(QFile::encodeName(cache).constData(), &fs), 0);
            QVERIFY2(fs.f_bavail * 20 >= fs.f_blocks, qPrintable(QString("%1 bytes free").arg(fs.f_bavail * fs.f_frsize)));
        }
        if (!logged.isEmpty())
            QVERIFY2(own.log().contains(QRegularExpression(logged)), qPrintable(own.log().right(3000)));
    }

    // Last: the slots stay taken for 41 seconds after their tasks end. The
    // list of all still arrives whole, each output cut at a MiB of JSON text.
    void allRunnersTaken()
    {
        HttpAnswer answer;
        QStringList outputs;
        const QString folder = packageFolderOf("Flood", "flood.sh");
        // Tasks of earlier tests may be cleaned up while this fills the
        // runners: launch until one is refused.
        for (int i = 0; i < 64 && answer.status != 500; ++i) {
            answer = launch("Flood", "fill" + QByteArray::number(i));
            outputs << folder + QString("/fill%1-stdout.txt").arg(i);
        }
        QCOMPARE(answer.json(), failed(8000, "Failed to start process, no more free runner"));
        QVERIFY(tasks().size() <= 32);

        // A slow build may have freed the first ones again meanwhile.
        const auto written = [&] {
            for (const QString& output : outputs) {
                if (QFileInfo::exists(output) && QFileInfo(output).size() < 3000000)
                    return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(written(), 20000);
        const HttpAnswer list = allTasks();
        QVERIFY(list.body.size() < 32 * (1024 * 1024 + 1024));
        QStringList floods;
        for (const QJsonValue task : list.json().value("tasks").toArray()) {
            if (task.toObject().value("taskId").toString().startsWith("fill"))
                floods << task.toObject().value("stdout").toString();
        }
        QVERIFY(!floods.isEmpty());
        QCOMPARE(floods.count(QString(1024 * 1024 / 6, QChar(1))), floods.size());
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
