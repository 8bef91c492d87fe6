#include "agentprocess.h"
#include "httpsserver.h"
#include "osdetection.h"
#include "signing.h"
#include "testsupport.h"
#include "updatepackage.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using VelTest::HttpsResponse;
using VelTest::HttpsServer;

// Self-update as a user's machine runs it: the real agent loaded as a launch
// agent under the launchctl stand-in, checking a local HTTPS feed that offers
// a silent update; the real stand-ins and this build's installer do the rest.
// Two users run side by side, so that both first checks come within one
// interval: one is offered this build's installer bundle, the other a signed
// package without an installer.
class TestSelfUpdate : public QObject
{
    Q_OBJECT

    static constexpr int checkInterval = 30;
    // The first check comes after one interval; the rest may be slow on a
    // busy machine.
    static constexpr int attemptTimeoutMs = (checkInterval + 60) * 1000;

    // One user with a home of its own and one launch agent running the agent
    // program of this build.
    struct User
    {
        QTemporaryDir home;
        QProcessEnvironment environment;
        QString plist;

        QString log() const { return VelTest::readFile(home.path() + "/.local/state/Velmarion/VelmarionHelper.log"); }
        QString installedAgent() const
        {
            return home.path() + "/.local/share/com.velmarion.helper/Velmarion Helper.app/Contents/MacOS/Velmarion Helper";
        }
    };

    HttpsServer server;
    QTemporaryDir work;
    User updated;
    User failing;
    qint64 failingAgent = 0;

    static QString launchctl() { return VelTest::bundleDir() + "/Contents/MacOS/velmarion-launchctl"; }

    // Processes started for `user`: those whose environment names its home.
    static QList<qint64> processesOf(const User& user, const QString& program = QString())
    {
        QList<qint64> pids;
        const QByteArray home = "HOME=" + QFile::encodeName(user.home.path());
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            const QString proc = "/proc/" + entry;
            if (!VelTest::readBytes(proc + "/environ").split('\0').contains(home))
                continue;
            if (program.isEmpty() || QFileInfo(proc + "/exe").symLinkTarget() == program)
                pids << entry.toLongLong();
        }
        return pids;
    }

    static int run(const User& user, const QStringList& command)
    {
        QProcess process;
        process.setProcessEnvironment(user.environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(command.first(), command.mid(1));
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // A feed at `path`/release.xml that offers `package` as a silent update.
    void offer(const QString& path, const QByteArray& package)
    {
        const QString packagePath = path + "/Helper-335.zip";
        server.serve(packagePath, HttpsResponse{200, package, {}, {}, {}});
        const QString feed =
            QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" "
                    "xmlns:vm=\"urn:velmarion:feed\"><channel><title>Velmarion Helper</title>\n"
                    "<item vm:type=\"update\"><title>Helper 335</title><sparkle:tags><vm:silentUpdate/></sparkle:tags>\n"
                    "<enclosure url=\"%1\" sparkle:os=\"%2\" sparkle:version=\"335\" length=\"%3\" "
                    "type=\"application/zip\" sparkle:dsaSignature=\"%4\"/></item>\n</channel></rss>\n")
                .arg(server.url(packagePath).toString(), VelHelper::OSDetection::getOS())
                .arg(package.size())
                .arg(QString::fromLatin1(VelTest::signHex(package)));
        server.serve(path + "/release.xml", HttpsResponse{200, feed.toUtf8(), {}, {}, {}});
    }

    // Loads a launch agent of this build's agent program for `user`, checking
    // the feed at `path` every interval, with the test server's CA as the
    // only one trusted by everything the load starts.
    void load(User& user, const QString& label, const QString& plist, const QString& path)
    {
        user.plist = plist;
        user.environment = VelTest::agentEnvironment(user.home.path());
        user.environment.insert("XDG_RUNTIME_DIR", user.home.path() + "/run");
        user.environment.insert("VELMARION_HELPER_UPDATE_URL", server.url(path + "/release.xml").toString());
        user.environment.insert("VELMARION_HELPER_UPDATE_INTERVAL", QString::number(checkInterval));
        QVERIFY(QDir().mkpath(user.home.path() + "/run"));
        QVERIFY(QDir().mkpath(QFileInfo(plist).path()));
        const QString text = QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                     " <key>Label</key>\n <string>%1</string>\n"
                                     " <key>KeepAlive</key>\n <true/>\n <key>RunAtLoad</key>\n <true/>\n"
                                     " <key>Program</key>\n <string>%2</string>\n</dict>\n</plist>\n")
                                 .arg(label, VelTest::agentExecutable().toHtmlEscaped());
        QVERIFY(VelTest::writeFile(plist, text.toUtf8()));
        const QStringList command = VelTest::trustingOnly(VelTest::devKeysDir() + "/ca.pem",
                                                          user.home.path() + "/certs", {launchctl(), "load", plist});
        QVERIFY(!command.isEmpty());
        QCOMPARE(run(user, command), 0);
    }

    static void unload(const User& user)
    {
        if (!user.plist.isEmpty())
            run(user, {launchctl(), "unload", user.plist});
        // Whatever a failed run left behind goes with its user.
        for (int round = 0; round < 3; ++round) {
            for (qint64 pid : processesOf(user))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    // Waits up to `ms` for `condition`. Unlike QTRY, a failure does not wait
    // twice as long again to report by how much it missed.
    template <typename Condition>
    static bool waitFor(Condition condition, int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(100);
        }
        return true;
    }

    // True when each of `parts` occurs in `text` after the one before it.
    static bool inOrder(const QString& text, const QStringList& parts)
    {
        int from = 0;
        for (const QString& part : parts) {
            from = text.indexOf(part, from);
            if (from < 0)
                return false;
            from += part.size();
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(server.start());
        const QString installerBundle = QDir::cleanPath(QFileInfo(VEL_TEST_INSTALLER).path() + "/../..");
        const QByteArray installer = VelTest::zipInstallerBundle(installerBundle, work.path());
        QVERIFY(!installer.isEmpty());
        const QByteArray noInstaller = VelTest::buildPackageWithoutInstaller(work.path());
        QVERIFY(!noInstaller.isEmpty());
        offer("/updated", installer);
        offer("/failing", noInstaller);

        // The installer replaces the launch agent at its place in the user's
        // launch agents folder.
        load(updated, "com.velmarion.helper", updated.home.path() + "/.local/LaunchAgents/com.velmarion.helper.plist",
             "/updated");
        load(failing, "com.velmarion.helper.failing", failing.home.path() + "/failing.plist", "/failing");
        for (const User* user : {&updated, &failing}) {
            QVERIFY2(waitFor([user] { return processesOf(*user, VelTest::agentExecutable()).size() == 1; }, 20000),
                     qPrintable(user->log()));
        }
        failingAgent = processesOf(failing, VelTest::agentExecutable()).first();
    }

    void cleanupTestCase()
    {
        unload(updated);
        unload(failing);
    }

    // The agent's next process runs from the copy the installer put in place.
    void installedUpdateRuns()
    {
        QVERIFY2(waitFor([this] { return processesOf(updated, updated.installedAgent()).size() == 1; },
                         attemptTimeoutMs),
                 qPrintable(updated.log()));
        // Its own checks would install the update again.
        server.serve("/updated/release.xml", HttpsResponse{404, {}, {}, {}, {}});
        QVERIFY(waitFor([this] { return processesOf(updated, VelTest::agentExecutable()).isEmpty(); }, 20000));
        QVERIFY2(waitFor([this] { return updated.log().count("HelperApp version 1.2.1-334 starting") == 2; }, 20000),
                 qPrintable(updated.log()));
        QVERIFY2(inOrder(updated.log(), {"INFO: Setting service timer: 30 ", "INFO: Checking for updates ",
                                         "INFO: Added available update: Helper 335 ",
                                         "INFO: Automatically accepting update ",
                                         "HelperApp version 1.2.1-334 starting"}),
                 qPrintable(updated.log()));
    }

    // Nothing is installed, the agent goes on, the unpacked package is gone,
    // and the next check comes one interval later.
    void packageWithoutInstallerFails()
    {
        QVERIFY2(waitFor([this] { return failing.log().contains("INFO: Resetting service timer: 30 "); },
                         attemptTimeoutMs),
                 qPrintable(failing.log()));
        QVERIFY2(inOrder(failing.log(), {"INFO: Automatically accepting update ", "ERROR: open failed! exit code 1: ",
                                         "INFO: Resetting service timer: 30 "}),
                 qPrintable(failing.log()));
        QCOMPARE(processesOf(failing, VelTest::agentExecutable()), QList<qint64>{failingAgent});
        QCOMPARE(failing.log().count("HelperApp version"), 1);
        QVERIFY(!QFile::exists(failing.installedAgent()));
        const QDir downloads(failing.home.path() + "/.cache/Velmarion/tmp/com.velmarion.helper");
        QVERIFY(downloads.exists());
        QCOMPARE(downloads.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY2(waitFor([this] { return failing.log().count("INFO: Checking for updates ") == 2; }, attemptTimeoutMs),
                 qPrintable(failing.log()));
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
