#include "platformpaths.h"
#include "testsupport.h"
#include "zipwriter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

// The installer program run as the self-update starts it, in this test's own
// home, against the real launchctl stand-in: the installed agent then runs
// under the stand-in's supervisor.
class TestInstaller : public QObject
{
    Q_OBJECT

    const QString dataHome = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(0);
    const QString installDir = dataHome + "/com.velmarion.helper";
    const QString agentProgram = installDir + "/Velmarion Helper.app/Contents/MacOS/Velmarion Helper";
    const QString installedLaunchctl = installDir + "/Velmarion Helper.app/Contents/MacOS/velmarion-launchctl";
    const QString plistPath = QDir::cleanPath(dataHome + "/../LaunchAgents/com.velmarion.helper.plist");
    const QString ownLaunchctl = QFileInfo(VEL_TEST_INSTALLER).path() + "/velmarion-launchctl";
    QStringList plists{plistPath};
    bool dataHomeMounted = false;

    static QString log() { return VelTest::readFile(VelHelper::Platform::userLogsDir() + "/VelmarionHelper.log"); }

    static int count(const QString& text, const QString& what) { return text.count(what); }

    // Running processes of a program (a zombie has no program any more).
    static QList<qint64> pidsOf(const QString& program)
    {
        QList<qint64> pids;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            if (QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == program)
                pids << entry.toLongLong();
        }
        return pids;
    }

    QList<qint64> agentPids() const { return pidsOf(agentProgram); }

    // As an agent's update or a log-in starts the installer: no display, and
    // the platform left to the program itself.
    static QProcessEnvironment silentEnvironment()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(name);
        return environment;
    }

    // Another session of the user: other runtime and temporary folders, and
    // a display that is gone.
    static QProcessEnvironment otherSession()
    {
        QProcessEnvironment environment = silentEnvironment();
        environment.insert("XDG_RUNTIME_DIR", QDir::tempPath());
        environment.insert("TMPDIR", QDir::homePath());
        environment.insert("DISPLAY", ":97");
        return environment;
    }

    static QStringList filesBelow(const QString& root)
    {
        QStringList files;
        for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
            files << QDir(root).relativeFilePath(it.next());
        files.sort();
        return files;
    }

    static QByteArray digest(const QString& path)
    {
        return QCryptographicHash::hash(VelTest::readBytes(path), QCryptographicHash::Sha256);
    }

    static mode_t permissionsOf(const QString& path)
    {
        struct stat info = {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // The code of the latest results line; 0 also when there is none.
    static int lastResult()
    {
        const QRegularExpression form("INSTALLER: Results \\( (-?\\d+) \\)");
        QRegularExpressionMatchIterator results = form.globalMatch(log());
        int code = 0;
        while (results.hasNext())
            code = results.next().captured(1).toInt();
        return code;
    }

    static void startInstaller(QProcess& installer, const QStringList& arguments,
                               const QString& program = VEL_TEST_INSTALLER,
                               QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels)
    {
        installer.setProcessChannelMode(channels);
        installer.start(program, arguments);
        QVERIFY(installer.waitForStarted());
    }

    // A silent run says by its exit status whether it installed; its error
    // output goes to `errorOutput` when given.
    static void runSilently(const QProcessEnvironment& environment = silentEnvironment(),
                            const QString& program = VEL_TEST_INSTALLER, int exitCode = 0,
                            QByteArray* errorOutput = nullptr)
    {
        QProcess installer;
        installer.setProcessEnvironment(environment);
        startInstaller(installer, {"-s"}, program,
                       errorOutput ? QProcess::ForwardedOutputChannel : QProcess::ForwardedChannels);
        QVERIFY(installer.waitForFinished(60000));
        QCOMPARE(installer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(installer.exitCode(), exitCode);
        if (errorOutput)
            *errorOutput = installer.readAllStandardError();
    }

    // A silent run that fails says why in one line of its error output, and
    // where its steps are logged.
    static void failSilently(const QString& program, const QString& reason)
    {
        QByteArray error;
        runSilently(silentEnvironment(), program, 1, &error);
        const QString line = QString::fromUtf8(error).split('\n').filter("installation failed").value(0);
        QVERIFY2(line.startsWith("Install Velmarion Helper: installation failed: Results ( ") && line.contains(reason)
                     && line.endsWith("; each step is in " + VelHelper::Platform::userLogsDir() + "/VelmarionHelper.log"),
                 error.constData());
    }

    // A copy of the installer bundle whose launchctl is `script`; the path
    // of its program.
    static QString installerWithLaunchctl(const QTemporaryDir& copy, const QByteArray& script)
    {
        const QString bundle = QDir::cleanPath(QFileInfo(VEL_TEST_INSTALLER).path() + "/../..");
        if (QProcess::execute("/bin/cp", {"-a", bundle, copy.path()}) != 0)
            return QString();
        const QString programDir = copy.path() + "/Install Velmarion Helper.app/Contents/MacOS";
        const QString launchctl = programDir + "/velmarion-launchctl";
        QFile::remove(launchctl);
        if (!script.isNull()
            && (!VelTest::writeFile(launchctl, script)
                || !QFile::setPermissions(launchctl, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)))
            return QString();
        return programDir + "/Install Velmarion Helper";
    }

    static QByteArray expectedPlist(const QString& programText)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               " <key>Label</key>\n <string>com.velmarion.helper</string>\n"
               " <key>KeepAlive</key>\n <true/>\n <key>RunAtLoad</key>\n <true/>\n"
               " <key>Program</key>\n <string>"
            + programText.toUtf8() + "</string>\n</dict>\n</plist>\n";
    }

private slots:
    // The installer stages in the private temporary folder; look there too.
    // Mounts made here stay in a mount namespace of this test's own.
    void initTestCase()
    {
        QString error;
        QVERIFY2(VelHelper::Platform::setupPrivateTempDir(&error), qPrintable(error));
        QVERIFY2(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                 std::strerror(errno));
    }

    void cleanup()
    {
        for (const QString& plist : qAsConst(plists)) {
            if (QFile::exists(plist))
                QProcess::execute(ownLaunchctl, {"unload", plist});
        }
        if (dataHomeMounted)
            QCOMPARE(umount2(QFile::encodeName(dataHome).constData(), MNT_DETACH), 0);
        dataHomeMounted = false;
    }

    void silentInstallThenReplace()
    {
        runSilently();
        QFile plist(plistPath);
        QVERIFY(plist.open(QIODevice::ReadOnly));
        QCOMPARE(plist.readAll(), expectedPlist(agentProgram));
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        const qint64 firstAgent = agentPids().first();
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), 1, 20000);

        const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d: ";
        const QString staging = QDir::tempPath() + "/com.velmarion.helper.installer";
        for (const QString& line :
             {QString("INSTALLER: Create dest dir\\(s\\) $"),
              "INSTALLER: Copied app \\( " + QRegularExpression::escape(staging) + "/\\w{11}/Velmarion Helper\\.app \\) to: "
                  + QRegularExpression::escape(installDir) + " $",
              "INSTALLER: Writing launch agent " + QRegularExpression::escape(plistPath) + " $",
              QString("INSTALLER: Launching agent $"), QString("INSTALLER: Results \\( 0 \\):   $")}) {
            const QRegularExpression form(stamp + line, QRegularExpression::MultilineOption);
            QVERIFY2(form.match(log()).hasMatch(), qPrintable(line + "\n" + log()));
        }
        QVERIFY(QDir(staging).isEmpty());
        QCOMPARE(permissionsOf(installDir), mode_t(0700));

        // A second run ends the running agent, replaces everything in the
        // install folder and starts the new agent. What an interrupted run
        // left, a staging copy and a partial copy beside the installed
        // bundle, is gone too, and a folder left open is closed. So is what
        // lies deeper than PATH_MAX in any of them or in the old bundle.
        QCOMPARE(::chmod(QFile::encodeName(installDir).constData(), 0755), 0);
        QFile stray(installDir + "/stray");
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.close();
        for (const QString& leftover : {staging + "/AbCdEfGhIjK/Velmarion Helper.app/Contents/MacOS",
                                        installDir + "/.installing-AbCdEf/Velmarion Helper.app/Contents",
                                        installDir + "/Velmarion Helper.app"})
            QVERIFY(VelTest::makeDeepTree(leftover + "/deep"));
        runSilently();
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        QVERIFY(agentPids().first() != firstAgent);
        QCOMPARE(QDir(installDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"Velmarion Helper.app"});
        QVERIFY(!QFileInfo::exists(installDir + "/Velmarion Helper.app/deep"));
        QVERIFY(QDir(staging).isEmpty());
        QCOMPARE(count(log(), "INSTALLER: Results ( 0 ):   "), 2);
        QCOMPARE(permissionsOf(installDir), mode_t(0700));
    }

    // Whatever session runs the installer or launchctl, and whatever happened
    // to the supervisor, the user has one agent at most.
    void oneAgentWhateverTheSession()
    {
        const int starts = count(log(), "HelperApp version 1.2.1-334 starting");
        runSilently();
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        // Killed before its first log line, this agent would leave no trace.
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), starts + 1, 20000);
        // The long-lived supervisor runs the installed copy of launchctl,
        // whichever copy loaded the job.
        QCOMPARE(pidsOf(installedLaunchctl).size(), 1);

        QByteArray error;
        QCOMPARE(VelTest::runProgram(ownLaunchctl, {"load", "-wF", plistPath}, &error, otherSession()), 1);
        QVERIFY2(error.contains("service already loaded"), error.constData());
        QCOMPARE(agentPids().size(), 1);

        const qint64 supervisor = pidsOf(installedLaunchctl).value(0);
        QVERIFY(supervisor > 0);
        ::kill(supervisor, SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(agentPids().isEmpty(), 10000);
        runSilently(otherSession());
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), starts + 2, 20000);
        QCOMPARE(agentPids().size(), 1);

        QCOMPARE(VelTest::runProgram(installedLaunchctl, {"unload", plistPath}, nullptr, otherSession()), 0);
        QVERIFY(agentPids().isEmpty());
        QVERIFY(pidsOf(installedLaunchctl).isEmpty());
    }

    // The agent's display went away with the session that loaded it: the
    // agent runs off screen all the same, and says so.
    void agentOutlivesItsDisplay()
    {
        QProcessEnvironment environment = silentEnvironment();
        environment.insert("DISPLAY", ":97");
        runSilently(environment);
        const QString fallback = "WARN: No display reachable, running off screen; DISPLAY: :97 ";
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(fallback), 20000);
        QCOMPARE(agentPids().size(), 1);
        QCOMPARE(lastResult(), 0);
    }

    void failedUpgradeKeepsInstallation_data()
    {
        QTest::addColumn<bool>("fill");
        QTest::addColumn<QString>("reason");
        QTest::newRow("full disk") << true << "No space left on device";
        QTest::newRow("read-only folder") << false << "Read-only file system";
    }

    // The install folder's parent on a small file system of its own.
    void failedUpgradeKeepsInstallation()
    {
        QFETCH(bool, fill);
        QFETCH(QString, reason);
        const QByteArray mountPoint = QFile::encodeName(dataHome);
        QVERIFY(QDir().mkpath(dataHome));
        QVERIFY2(mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=48m,mode=0700") == 0, std::strerror(errno));
        dataHomeMounted = true;
        runSilently();
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        const QList<qint64> agent = agentPids();
        const QByteArray installed = digest(agentProgram);
        const int copies = count(log(), "INSTALLER: Copied app");

        if (fill) {
            QFile filler(dataHome + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(1 << 20, 'x');
            while (filler.write(block) == block.size()) {
            }
        } else {
            QVERIFY2(mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                     std::strerror(errno));
        }
        failSilently(VEL_TEST_INSTALLER, reason);

        QVERIFY(lastResult() != 0);
        const QString lastLine = log().section("INSTALLER: Results", -1);
        QVERIFY2(lastLine.contains(reason), qPrintable(lastLine));
        QCOMPARE(count(log(), "INSTALLER: Copied app"), copies);
        QCOMPARE(agentPids(), agent);
        QCOMPARE(digest(agentProgram), installed);
        QCOMPARE(QDir(installDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"Velmarion Helper.app"});
    }

    // A home path with characters that mean something in XML and in desktop
    // entries: the property list escapes only what XML needs, and the log-in
    // entry loads the job on a GLib desktop.
    void unusualHomePath()
    {
        const QString home = QDir::homePath() + "/100% &<odd> \"home\"";
        const QString program =
            home + "/share/com.velmarion.helper/Velmarion Helper.app/Contents/MacOS/Velmarion Helper";
        const QString plist = home + "/LaunchAgents/com.velmarion.helper.plist";
        plists << plist;
        QProcessEnvironment environment = silentEnvironment();
        environment.insert("XDG_DATA_HOME", home + "/share");
        runSilently(environment);
        QCOMPARE(VelTest::readBytes(plist),
                 expectedPlist(QDir::homePath()
                               + "/100% &amp;&lt;odd&gt; \"home\"/share/com.velmarion.helper/Velmarion "
                                 "Helper.app/Contents/MacOS/Velmarion Helper"));
        QTRY_COMPARE_WITH_TIMEOUT(pidsOf(program).size(), 1, 20000);

        const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/com.velmarion.helper.desktop";
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("desktop-file-validate", {entry});
        QVERIFY(validate.waitForFinished(20000));
        QCOMPARE(validate.readAll(), QByteArray());
        QCOMPARE(validate.exitCode(), 0);

        const QString savedEntry = QDir::homePath() + "/login.desktop";
        QVERIFY(QFile::copy(entry, savedEntry));
        QCOMPARE(VelTest::runProgram(ownLaunchctl, {"unload", plist}, nullptr, environment), 0);
        QVERIFY(pidsOf(program).isEmpty());
        QCOMPARE(QProcess::execute("gio", {"launch", savedEntry}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pidsOf(program).size(), 1, 20000);
    }

    // Every program of the agent's bundle travels with the installer, as built.
    void carriesTheBuiltBundle()
    {
        const QString carried =
            QDir::cleanPath(QFileInfo(VEL_TEST_INSTALLER).path() + "/../Resources/Velmarion Helper.app");
        const QStringList built = filesBelow(VEL_TEST_BUNDLE_DIR);
        QVERIFY(built.contains("Contents/MacOS/velmarion-ditto"));
        QCOMPARE(filesBelow(carried), built);
        for (const QString& file : built)
            QVERIFY2(digest(carried + "/" + file) == digest(VEL_TEST_BUNDLE_DIR "/" + file), qPrintable(file));
    }

    // A load command that cannot run is logged as a failure, never as 0.
    void missingLaunchctlIsNoSuccess()
    {
        QTemporaryDir copy;
        const QString installer = installerWithLaunchctl(copy, QByteArray());
        QVERIFY(!installer.isEmpty());
        failSilently(installer, "( -1 ): " + QFileInfo(installer).path() + "/velmarion-launchctl: ");
        QVERIFY(QFile::exists(agentProgram));
        const QRegularExpression results("INSTALLER: Results \\( -1 \\):  \\S.* $", QRegularExpression::MultilineOption);
        QVERIFY2(results.match(log()).hasMatch(), qPrintable(log().right(300)));
    }

    // An installer that dies after the unload, before the load, leaves the
    // log-in entry in place, and with it the agent at the next log-in.
    void killedBetweenUnloadAndLoad()
    {
        runSilently();
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        const QString entry = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/com.velmarion.helper.desktop";
        QVERIFY(QFile::exists(entry));

        QTemporaryDir copy;
        // Its launchctl ends it at the load.
        const QByteArray launchctl = "#!/bin/sh\n[ \"$1\" = load ] && kill -KILL $PPID && exit 1\n"
                                     "exec '" + ownLaunchctl.toUtf8() + "' \"$@\"\n";
        const QString installer = installerWithLaunchctl(copy, launchctl);
        QVERIFY(!installer.isEmpty());
        QProcess killed;
        killed.setProcessEnvironment(silentEnvironment());
        startInstaller(killed, {"-s"}, installer);
        QVERIFY(killed.waitForFinished(60000));
        QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
        QVERIFY(agentPids().isEmpty());

        QVERIFY(QFile::exists(entry));
        QCOMPARE(QProcess::execute("gio", {"launch", entry}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
    }

    // The window needs a display; without one the run ends at once, says how
    // to install all the same, and installs nothing.
    void windowWithoutDisplay()
    {
        const int results = count(log(), "INSTALLER: Results");
        QByteArray error;
        QCOMPARE(VelTest::runProgram(VEL_TEST_INSTALLER, {}, &error, silentEnvironment()), 1);
        QVERIFY2(error.count('\n') == 1 && error.endsWith('\n') && error.contains("no display found")
                     && error.contains("run it with -s"),
                 error.constData());
        QCOMPARE(count(log(), "INSTALLER: Results"), results);
    }

    void firstArgumentChoosesSilentRun_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("silent");
        QTest::newRow("-s") << QStringList{"-s"} << true;
        QTest::newRow("none") << QStringList() << false;
        QTest::newRow("-S") << QStringList{"-S"} << false;
        QTest::newRow("--s") << QStringList{"--s"} << false;
        QTest::newRow("-s second") << QStringList{"-x", "-s"} << false;
    }

    // A silent run quits once installed; an interactive one waits for its window.
    void firstArgumentChoosesSilentRun()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, silent);
        const int results = count(log(), "INSTALLER: Results");
        QProcess installer;
        startInstaller(installer, arguments);
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "INSTALLER: Results"), results + 1, 60000);
        if (silent) {
            QTRY_COMPARE_WITH_TIMEOUT(installer.state(), QProcess::NotRunning, 10000);
            QCOMPARE(installer.exitCode(), 0);
            return;
        }
        QTest::qWait(500);
        QCOMPARE(installer.state(), QProcess::Running);
        installer.kill();
        installer.waitForFinished();
    }

    // The installer usually runs before the agent, whose lines (manifest
    // addresses among them) follow in the same file: it opens the log as the
    // agent does, for the user alone and never through a link.
    void logOpenedPrivately_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("readable by others") << false;
        QTest::newRow("a link at its path") << true;
    }

    void logOpenedPrivately()
    {
        QFETCH(bool, link);
        const QString path = VelHelper::Platform::userLogsDir() + "/VelmarionHelper.log";
        const QString other = QDir::homePath() + "/notes";
        const QByteArray before = "kept\n";
        QFile::remove(path);
        QVERIFY(VelTest::writeFile(link ? other : path, before));
        QVERIFY(QFile::setPermissions(link ? other : path, QFile::Permissions(0x6644)));
        if (link)
            QVERIFY(QFile::link(other, path));
        runSilently();
        if (link) {
            QCOMPARE(VelTest::readBytes(other), before);
            QVERIFY(QFileInfo(path).isSymLink());
            QVERIFY(QFile::remove(path));
            return;
        }
        QCOMPARE(permissionsOf(path), mode_t(0600));
        const QByteArray written = VelTest::readBytes(path);
        QVERIFY2(written.startsWith(before) && written.contains("INSTALLER: Results ( 0 ):   "), written.constData());
    }
};

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
