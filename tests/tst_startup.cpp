#include "httpsclient.h"
#include "testsupport.h"
#include "zipwriter.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

// The real agent program, started the way launchd starts it: in a home of its
// own, from the built bundle or as a bare program in a plain folder.
class TestStartup : public QObject
{
    Q_OBJECT

    struct Run
    {
        QTemporaryDir home;
        QProcess process;
        QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels;
        QString logFile() const { return home.path() + "/.local/state/Velmarion/VelmarionHelper.log"; }
    };

    // Starts the agent without waiting for it.
    static void launch(Run& run, const QString& program, const QString& workingDir, bool crashReports = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", run.home.path());
        // No session folders, as under a supervisor, sudo or cron.
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "TMPDIR",
                              "XDG_RUNTIME_DIR", "VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX"})
            env.remove(v);
        env.insert("VELMARION_HELPER_DISABLE_CRASH_REPORTS", crashReports ? "0" : "1");
        // crashReports sends SIGSEGV as a stand-in for a crash, which a
        // sanitizer build would otherwise report as a fault of its own.
        env.insert("ASAN_OPTIONS", "handle_segv=0");
        run.process.setProcessEnvironment(env);
        run.process.setWorkingDirectory(workingDir);
        run.process.setProcessChannelMode(run.channels);
        run.process.start(program, QStringList());
        QVERIFY(run.process.waitForStarted());
    }

    static void start(Run& run, const QString& program, const QString& workingDir, bool crashReports = false)
    {
        launch(run, program, workingDir, crashReports);
        QTRY_VERIFY_WITH_TIMEOUT(VelTest::readFile(run.logFile()).contains("starting"), 20000);
    }

    static QString crashReportsDir(const Run& run) { return run.home.path() + "/.local/state/Velmarion/CrashReports"; }

    // Starts the agent with crash reports on or off. The API starts after
    // the crash reporter, so once it listens the reporter is in place.
    static void startCrashable(Run& run, const QString& workingDir, bool crashReports)
    {
        start(run, VelTest::agentExecutable(), workingDir, crashReports);
        QTRY_VERIFY_WITH_TIMEOUT(VelTest::readFile(run.logFile()).contains("Listening on port"), 20000);
    }

    static void crash(Run& run)
    {
        ::kill(run.process.processId(), SIGSEGV);
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
    }

    static QString cwdOf(const QProcess& process)
    {
        return QFileInfo(QString("/proc/%1/cwd").arg(process.processId())).symLinkTarget();
    }

    // Ending normally, a sanitizer build first looks for leaks, which takes
    // seconds on a busy machine.
    static constexpr int endWaitMs = 30000;

    static void stop(Run& run)
    {
        run.process.terminate();
        QVERIFY(run.process.waitForFinished(endWaitMs));
    }

    static bool listens() { return VelTest::HttpsClient(17210).isEncrypted(); }

private slots:
    // Mounts made here stay in a mount namespace of this test's own.
    void initTestCase()
    {
        QVERIFY2(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                 std::strerror(errno));
    }

    void startsFromBundle()
    {
        Run run;
        QTemporaryDir elsewhere;
        // An earlier self-update's unpacked installer goes at the next start,
        // also what lies deeper than PATH_MAX in its folder.
        const QString downloads = run.home.path() + "/.cache/Velmarion/tmp/com.velmarion.helper";
        QVERIFY(QDir().mkpath(downloads + "/335-AbCdEfGhIjK/Install Velmarion Helper.app/Contents/MacOS"));
        QVERIFY(VelTest::makeDeepTree(downloads + "/335-AbCdEfGhIjK/deep"));
        QVERIFY(QFile::setPermissions(run.home.path() + "/.cache/Velmarion/tmp",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        run.channels = QProcess::ForwardedOutputChannel;
        start(run, VelTest::agentExecutable(), elsewhere.path());

        const QStringList lines = VelTest::readFile(run.logFile()).split('\n');
        QVERIFY2(lines.first().endsWith(" INFO: HelperApp version 1.2.1-334 starting "), qPrintable(lines.first()));
        QTRY_COMPARE_WITH_TIMEOUT(cwdOf(run.process), QDir(VelTest::bundleDir()).canonicalPath(), 20000);

        // The private temporary folder replaces the shared /tmp.
        const QFileInfo tmp(run.home.path() + "/.cache/Velmarion/tmp");
        QVERIFY(tmp.isDir());
        QCOMPARE(int(tmp.permissions() & 0x0077), 0);
        QTRY_VERIFY(QDir(downloads).isEmpty());

        QTest::qWait(1500);
        QCOMPARE(run.process.state(), QProcess::Running);
        stop(run);
        // Qt's start found a runtime folder and had nothing to warn about.
        const QByteArray errors = run.process.readAllStandardError();
        QVERIFY2(!errors.contains("XDG_RUNTIME_DIR"), errors.constData());
    }

    void plainFolderKeepsWorkingDirectory()
    {
        QTemporaryDir plain;
        const QString program = plain.path() + "/Velmarion Helper";
        QVERIFY(QFile::copy(VelTest::agentExecutable(), program));
        QTemporaryDir work;
        Run run;
        start(run, program, work.path());
        QTest::qWait(500);
        QCOMPARE(cwdOf(run.process), QDir(work.path()).canonicalPath());
        stop(run);
    }

    void crashReports_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("enabled") << true;
        QTest::newRow("disabled") << false;
    }

    void crashReports()
    {
        QFETCH(bool, enabled);
        Run run;
        QTemporaryDir work;
        startCrashable(run, work.path(), enabled);
        crash(run);

        const QDir reports(crashReportsDir(run));
        const QStringList found = reports.entryList({"*.crash"}, QDir::Files);
        if (!enabled) {
            QVERIFY(found.isEmpty());
            return;
        }
        QCOMPARE(found.size(), 1);
        const QString report = VelTest::readFile(reports.filePath(found.first()));
        QVERIFY2(QRegularExpression("^Identifier: [0-9a-f]{32}\nSubmission: automatic\nSignal: Segmentation fault\nBacktrace:\n")
                     .match(report).hasMatch(), qPrintable(report));
    }

    // A crash loop keeps only the newest reports: at start the 20 newest
    // stay, and after a crash the new one and the 19 newest before it.
    void crashReportsStayBounded()
    {
        Run run;
        QTemporaryDir work;
        QVERIFY(QDir().mkpath(crashReportsDir(run)));
        const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 100000;
        for (int i = 0; i < 60; ++i) {
            const QString report = crashReportsDir(run) + QString("/old-%1.crash").arg(i, 2, 10, QChar('0'));
            QVERIFY(VelTest::writeFile(report, "old\n"));
            const utimbuf times{time_t(longAgo + i), time_t(longAgo + i)};
            QCOMPARE(utime(QFile::encodeName(report).constData(), &times), 0);
        }
        QVERIFY(VelTest::writeFile(crashReportsDir(run) + "/notes.txt", "kept\n"));
        const QDir reports(crashReportsDir(run));
        QStringList newest;
        for (int i = 41; i < 60; ++i)
            newest << QString("old-%1.crash").arg(i);
        startCrashable(run, work.path(), true);
        QCOMPARE(reports.entryList({"*.crash"}, QDir::Files, QDir::Name), QStringList("old-40.crash") + newest);

        crash(run);
        // The new report's name, a time stamp, comes first.
        const QStringList after = reports.entryList({"*.crash"}, QDir::Files, QDir::Name);
        QCOMPARE(after.size(), 20);
        QCOMPARE(after.mid(1), newest);
        QVERIFY(QFile::exists(crashReportsDir(run) + "/notes.txt"));

    }

    // The settings (with the install identifier), the log (with manifest
    // addresses) and the crash reports are the user's alone, also where an
    // older version or the installer left them open to others.
    void filesStayPrivate_data()
    {
        QTest::addColumn<bool>("leftOpen");
        QTest::newRow("fresh home") << false;
        QTest::newRow("left open before") << true;
    }

    void filesStayPrivate()
    {
        QFETCH(bool, leftOpen);
        Run run;
        QTemporaryDir work;
        const QString config = run.home.path() + "/.config/Velmarion";
        const QString settings = config + "/Helper.conf";
        const QString state = run.home.path() + "/.local/state/Velmarion";
        const QByteArray uuid = "0C6F1B9E-0D4B-4C35-9B6A-2D1F8E4A7C11";
        const QByteArray installerLine = "2026-01-01T00:00:00: INSTALLER: Launching agent \n";
        if (leftOpen) {
            QVERIFY(QDir().mkpath(config) && QDir().mkpath(crashReportsDir(run)));
            QVERIFY(VelTest::writeFile(settings, "[General]\nuuid=" + uuid + "\n"));
            QVERIFY(VelTest::writeFile(run.logFile(), installerLine));
            for (const QString& folder : {config, state, crashReportsDir(run)})
                QVERIFY(QFile::setPermissions(folder, QFile::Permissions(0x7755)));
            for (const QString& file : {settings, run.logFile()})
                QVERIFY(QFile::setPermissions(file, QFile::Permissions(0x6644)));
        }
        // A session's usual mask: what is made without care is open to all.
        const mode_t mask = umask(022);
        startCrashable(run, work.path(), true);
        umask(mask);
        stop(run);

        for (const QString& folder : {config, state, crashReportsDir(run)})
            QCOMPARE(VelTest::modeOf(folder), 0700);
        for (const QString& file : {settings, run.logFile()})
            QCOMPARE(VelTest::modeOf(file), 0600);
        if (leftOpen) {
            QVERIFY(VelTest::readBytes(settings).contains("uuid=" + uuid));
            QVERIFY(VelTest::readBytes(run.logFile()).startsWith(installerLine));
        }
    }

    void homeOnSmallFileSystem_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("full") << false;
        QTest::newRow("read-only") << true;
    }

    // A home that takes no more writes: the agent listens all the same.
    void homeOnSmallFileSystem()
    {
        QFETCH(bool, readOnly);
        Run run;
        QTemporaryDir work;
        const QByteArray home = QFile::encodeName(run.home.path());
        QVERIFY2(mount("tmpfs", home.constData(), "tmpfs", 0, "size=4m,mode=0700") == 0, std::strerror(errno));
        // The first start makes the agent's folders and settings.
        start(run, VelTest::agentExecutable(), work.path());
        QTRY_VERIFY_WITH_TIMEOUT(listens(), 20000);
        stop(run);
        // More old crash reports than one pass of their removal takes.
        QVERIFY(QDir().mkpath(crashReportsDir(run)));
        for (int i = 0; i < 90; ++i)
            QVERIFY(VelTest::writeFile(crashReportsDir(run) + QString("/old-%1.crash").arg(i), "old\n"));
        if (readOnly) {
            QVERIFY2(mount(nullptr, home.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                     std::strerror(errno));
        } else {
            QFile filler(run.home.path() + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(64 * 1024, 'x');
            while (filler.write(block) == block.size()) {
            }
        }

        launch(run, VelTest::agentExecutable(), work.path(), true);
        QTRY_VERIFY_WITH_TIMEOUT(listens(), 20000);
        QCOMPARE(run.process.state(), QProcess::Running);
        QCOMPARE(QDir(crashReportsDir(run)).entryList({"*.crash"}, QDir::Files).size(), readOnly ? 90 : 20);
        stop(run);
        QCOMPARE(umount2(home.constData(), MNT_DETACH), 0);
    }

    // An agent that cannot listen says why and ends, so that its supervisor
    // starts it again later.
    void endsWhenAllPortsAreTaken()
    {
        QList<QSharedPointer<QTcpServer>> holders;
        for (quint16 port = 17210; port < 17220; ++port) {
            holders << QSharedPointer<QTcpServer>::create();
            QVERIFY(holders.last()->listen(QHostAddress::LocalHost, port));
        }
        Run run;
        QTemporaryDir work;
        run.channels = QProcess::SeparateChannels;
        launch(run, VelTest::agentExecutable(), work.path());
        QVERIFY(run.process.waitForFinished(20000 + endWaitMs));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 1);
        const QString reason = "no port from 17210 to 17219 could be bound, the last: Address already in use";
        const QString log = VelTest::readFile(run.logFile());
        QVERIFY2(log.contains("ERROR: Ending: the API cannot listen at start: " + reason + " "), qPrintable(log));
        QVERIFY(run.process.readAllStandardError().contains(reason.toUtf8()));
    }

    void stopSignalsEndNormally_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
        QTest::newRow("SIGHUP") << int(SIGHUP) << "SIGHUP";
    }

    void stopSignalsEndNormally()
    {
        QFETCH(int, signal);
        QFETCH(QString, name);
        Run run;
        QTemporaryDir work;
        start(run, VelTest::agentExecutable(), work.path());
        QTRY_VERIFY_WITH_TIMEOUT(listens(), 20000);
        ::kill(run.process.processId(), signal);
        QVERIFY(run.process.waitForFinished(endWaitMs));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY(VelTest::readFile(run.logFile()).contains("INFO: Shutting down on signal " + name + " \n"));
    }

    void refusesForeignTempFolder()
    {
        Run run;
        QVERIFY(QDir().mkpath(run.home.path() + "/.cache/Velmarion"));
        QVERIFY(QFile::link("/tmp", run.home.path() + "/.cache/Velmarion/tmp"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", run.home.path());
        env.remove("XDG_CACHE_HOME");
        run.process.setProcessEnvironment(env);
        run.process.start(VelTest::agentExecutable(), QStringList());
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitCode(), 1);
        QVERIFY(run.process.readAllStandardError().contains("refusing to start"));
        QVERIFY(!QFile::exists(run.logFile()));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
