#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The real agent program, started the way launchd starts it: in a home of its
// own, from the built bundle or as a bare program in a plain folder.
class TestStartup : public QObject
{
    Q_OBJECT

    struct Run
    {
        QTemporaryDir home;
        QProcess process;
        QString logFile() const { return home.path() + "/.local/state/Velmarion/VelmarionHelper.log"; }
    };

    static void start(Run& run, const QString& program, const QString& workingDir, bool crashReports = false)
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
        run.process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        run.process.start(program, QStringList());
        QVERIFY(run.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(VelTest::readFile(run.logFile()).contains("starting"), 20000);
    }

    static QString cwdOf(const QProcess& process)
    {
        return QFileInfo(QString("/proc/%1/cwd").arg(process.processId())).symLinkTarget();
    }

    static void stop(Run& run)
    {
        run.process.terminate();
        QVERIFY(run.process.waitForFinished(10000));
    }

private slots:
    void startsFromBundle()
    {
        Run run;
        QTemporaryDir elsewhere;
        start(run, VelTest::agentExecutable(), elsewhere.path());

        const QStringList lines = VelTest::readFile(run.logFile()).split('\n');
        QVERIFY2(lines.first().endsWith(" INFO: HelperApp version 1.2.1-334 starting "), qPrintable(lines.first()));
        QTRY_COMPARE_WITH_TIMEOUT(cwdOf(run.process), QDir(VelTest::bundleDir()).canonicalPath(), 10000);

        // The private temporary folder replaces the shared /tmp.
        const QFileInfo tmp(run.home.path() + "/.cache/Velmarion/tmp");
        QVERIFY(tmp.isDir());
        QCOMPARE(int(tmp.permissions() & 0x0077), 0);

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
        start(run, VelTest::agentExecutable(), work.path(), enabled);
        // The API starts after the crash reporter, so its line means the
        // handler is in place however slow the machine.
        QTRY_VERIFY_WITH_TIMEOUT(VelTest::readFile(run.logFile()).contains("Listening on port"), 20000);
        ::kill(run.process.processId(), SIGSEGV);
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);

        const QDir reports(run.home.path() + "/.local/state/Velmarion/CrashReports");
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
