#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

// The launchctl and open stand-ins run as commands, with small shell programs
// as jobs and bundle programs that record each start of theirs.
class TestStandins : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Each plist written in this test: its count numbers the next file, and cleanup unloads each
    // one.
    QStringList loadedPlists;

    // Each start of any job program appends one pid line, so the number of lines counts starts.
    QString runsFile() const { return dir.path() + "/runs"; }

    // Below the home the account database names, which the test's runner
    // makes this test's home.
    static QString jobsDir() { return QDir::homePath() + "/.local/state/velmarion-launchctl"; }
    static QString autostartFile(const QString& label)
    {
        return qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/" + label + ".desktop";
    }

    static int launchctl(const QStringList& arguments, QByteArray* errorOutput = nullptr,
                         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        return VelTest::runProgram(VEL_TEST_LAUNCHCTL, arguments, errorOutput, environment);
    }

    static void writeExecutable(const QString& path, const QString& text)
    {
        QVERIFY(VelTest::writeFile(path, text.toUtf8()));
        QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner));
    }

    // A job whose program records its pid, then sleeps; `setup` runs first.
    QString writeJob(const QString& label, bool keep, const QString& setup = QString())
    {
        // Slashes become underscores, so even "../../escape" gives ".._.._escape.sh" inside the
        // temporary folder.
        const QString program = dir.path() + "/" + QString(label).replace('/', '_') + ".sh";
        // exec keeps the shell's pid for sleep, so the recorded pid is the process that later gets
        // killed or checked.
        writeExecutable(program, QString("#!/bin/sh\n%1\necho $$ >> '%2'\nexec sleep 60\n").arg(setup, runsFile()));
        // The one flag fills both KeepAlive and RunAtLoad, so false gives a job that neither
        // starts at load nor restarts.
        const QString flag = keep ? "<true/>" : "<false/>";
        const QString plist = dir.path() + "/job-" + QString::number(loadedPlists.size()) + ".plist";
        const QString text = QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                     " <key>Label</key>\n <string>%1</string>\n <key>KeepAlive</key>\n %2\n"
                                     " <key>RunAtLoad</key>\n %2\n <key>Program</key>\n <string>%3</string>\n"
                                     "</dict>\n</plist>\n")
                                 .arg(label.toHtmlEscaped(), flag, program.toHtmlEscaped());
        VelTest::writeFile(plist, text.toUtf8());
        // Recorded before any load, so cleanup unloads it even when a later check fails.
        loadedPlists << plist;
        return plist;
    }

    QList<qint64> runs() const
    {
        QList<qint64> pids;
        for (const QString& line : VelTest::readFile(runsFile()).split('\n', Qt::SkipEmptyParts))
            pids << line.toLongLong();
        return pids;
    }

    // A supervisor ends as a zombie where init does not reap; that counts as gone.
    static bool gone(qint64 pid)
    {
        const QString stat = VelTest::readFile(QString("/proc/%1/stat").arg(pid));
        // The stat line reads "pid (name) state …"; the text after ") " starts with the state
        // letter, Z for zombie.
        return stat.isEmpty() || stat.section(") ", 1).startsWith('Z');
    }

    static qint64 supervisorPid(const QString& label)
    {
        // A missing pid file gives 0, which the tests reject through supervisor > 0.
        return VelTest::readFile(jobsDir() + "/" + label + ".pid").trimmed().toLongLong();
    }

private slots:
    // Mounts made here stay in a mount namespace of this test's own.
    void initTestCase()
    {
        // Making / recursively private keeps later bind and read-only mounts from reaching the
        // rest of the system; errno's text explains a failure.
        QVERIFY2(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                 std::strerror(errno));
    }

    void init()
    {
        QFile::remove(runsFile());
    }

    void cleanup()
    {
        // Exit codes are ignored: a job may already have been unloaded by the test.
        for (const QString& plist : qAsConst(loadedPlists))
            launchctl({"unload", plist});
        loadedPlists.clear();
    }

    void keepAliveJobRunsUntilUnloaded()
    {
        const QString plist = writeJob("com.velmarion.test", true);
        QCOMPARE(launchctl({"load", "-wF", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 1, 5000);
        const qint64 supervisor = supervisorPid("com.velmarion.test");
        QVERIFY(supervisor > 0 && !gone(supervisor));

        const QString exec = QString("Exec=\"%1\" \"load\" \"%2\"\n").arg(VEL_TEST_LAUNCHCTL, plist);
        QVERIFY(VelTest::readFile(autostartFile("com.velmarion.test")).contains(exec));

        QByteArray error;
        // A second load of a loaded job must fail with exit code 1.
        QCOMPARE(launchctl({"load", plist}, &error), 1);
        QVERIFY(error.contains("already loaded"));

        // KeepAlive: the program is started again after it dies.
        const qint64 first = runs().first();
        ::kill(first, SIGKILL);
        // The supervisor restarts the killed program, which appends a second pid.
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 2, 5000);

        // unload -w ends program and supervisor, removes the autostart entry and leaves no pid
        // file.
        QCOMPARE(launchctl({"unload", "-w", plist}), 0);
        QVERIFY(gone(runs().last()));
        QVERIFY(gone(supervisor));
        QVERIFY(!QFile::exists(autostartFile("com.velmarion.test")));
        QVERIFY(QDir(jobsDir()).isEmpty());

        QCOMPARE(launchctl({"unload", "-w", plist}, &error), 1);
        QVERIFY(error.contains("Could not find specified service"));
    }

    // Another session of the same user (a log-out and in again, su, cron)
    // has other runtime and temporary folders and another display.
    void jobIsFoundFromAnySession_data()
    {
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("other runtime folder") << QStringList{"XDG_RUNTIME_DIR=" + dir.path()};
        QTest::newRow("no runtime folder") << QStringList{"-XDG_RUNTIME_DIR"};
        QTest::newRow("other temporary folder and display")
            << QStringList{"-XDG_RUNTIME_DIR", "TMPDIR=" + dir.path(), "DISPLAY=:97"};
        QTest::newRow("other state folder") << QStringList{"XDG_STATE_HOME=" + dir.path()};
        QTest::newRow("no state folder") << QStringList{"-XDG_STATE_HOME"};
    }

    void jobIsFoundFromAnySession()
    {
        QFETCH(QStringList, changes);
        QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
        for (const QString& change : changes) {
            // A leading "-" removes the variable; otherwise the text is NAME=value.
            if (change.startsWith('-'))
                session.remove(change.mid(1));
            else
                session.insert(change.section('=', 0, 0), change.section('=', 1));
        }
        const QString plist = writeJob("com.velmarion.session", true);
        // Loaded from the test's own session; the other session must still find the job.
        QCOMPARE(launchctl({"load", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 1, 5000);

        QByteArray error;
        QCOMPARE(launchctl({"load", plist}, &error, session), 1);
        QVERIFY(error.contains("service already loaded"));
        QCOMPARE(launchctl({"unload", plist}, nullptr, session), 0);
        QVERIFY(gone(runs().first()));
        // Unloading must not count as a death that KeepAlive answers with a restart.
        QCOMPARE(runs().size(), 1);
        // Without -w the job stays enabled: the next log-in loads it again.
        QVERIFY(QFile::exists(autostartFile("com.velmarion.session")));
    }

    // The job ends even where its lock can no longer be written: its folder
    // seen through a read-only mount made after the load.
    void unloadFromReadOnlyFolder()
    {
        const QString plist = writeJob("com.velmarion.frozen", true);
        QCOMPARE(launchctl({"load", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 1, 5000);
        const QByteArray folder = QFile::encodeName(jobsDir());
        // Binding the folder onto itself and remounting that bind read-only freezes only this view
        // of it.
        QVERIFY2(mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0
                     && mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                 std::strerror(errno));

        QCOMPARE(launchctl({"unload", "-w", plist}), 0);
        QVERIFY(gone(runs().first()));
        QVERIFY(!QFile::exists(autostartFile("com.velmarion.frozen")));
        QCOMPARE(umount2(folder.constData(), MNT_DETACH), 0);
    }

    // A program left behind by a dead supervisor would run beside the one the
    // next load starts.
    void programEndsWithItsSupervisor()
    {
        const QString plist = writeJob("com.velmarion.orphan", true);
        QCOMPARE(launchctl({"load", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 1, 5000);
        const qint64 supervisor = supervisorPid("com.velmarion.orphan");
        QVERIFY(supervisor > 0);
        ::kill(supervisor, SIGKILL);
        // SIGKILL gives the supervisor no chance to clean up; its program must end all the same.
        QTRY_VERIFY_WITH_TIMEOUT(gone(runs().first()), 5000);

        QByteArray error;
        // The dead supervisor's job counts as not loaded, so a new load starts the program again.
        QCOMPARE(launchctl({"unload", plist}, &error), 1);
        QVERIFY(error.contains("Could not find specified service"));
        QCOMPARE(launchctl({"load", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 2, 5000);
    }

    // Earlier versions kept a job's lock under the session's runtime folder:
    // an update from one of them must still end that job.
    void unloadEndsJobOfEarlierVersion()
    {
        const QString plist = writeJob("com.velmarion.earlier", true);
        const QString pidFile =
            qEnvironmentVariable("XDG_RUNTIME_DIR") + "/velmarion-launchctl/com.velmarion.earlier.pid";
        QVERIFY(QDir().mkpath(QFileInfo(pidFile).path()));
        QProcess supervisor;
        // flock holds a lock on the pid file while the shell writes its pid there ($0 is the file)
        // and turns into sleep.
        supervisor.start("flock", {pidFile, "sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pidFile});
        QTRY_VERIFY_WITH_TIMEOUT(!VelTest::readFile(pidFile).isEmpty(), 5000);

        QCOMPARE(launchctl({"unload", plist}), 0);
        // flock ends once the sleep it started is ended by the unload.
        QVERIFY(supervisor.waitForFinished(5000));
    }

    void jobWithoutRunAtLoadIdles()
    {
        const QString plist = writeJob("com.velmarion.idle", false);
        QCOMPARE(launchctl({"load", plist}), 0);
        // Nothing should start, so a fixed wait stands in for a condition to poll.
        QTest::qWait(300);
        QVERIFY(runs().isEmpty());
        QVERIFY(!QFile::exists(autostartFile("com.velmarion.idle")));
        QCOMPARE(launchctl({"unload", plist}), 0);
    }

    void programIgnoringTermIsKilled()
    {
        // The ignored TERM stays ignored across exec, so sleep outlives a plain termination
        // request.
        const QString plist = writeJob("com.velmarion.stubborn", true, "trap '' TERM");
        QCOMPARE(launchctl({"load", plist}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(runs().size(), 1, 5000);
        QCOMPARE(launchctl({"unload", plist}), 0);
        QVERIFY(gone(runs().first()));
    }

    void rejectsLabelsThatLeaveTheFolder_data()
    {
        QTest::addColumn<QString>("label");
        QTest::newRow("empty") << "";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("parent") << "..";
        QTest::newRow("escape") << "../../escape";
    }

    void rejectsLabelsThatLeaveTheFolder()
    {
        QFETCH(QString, label);
        QByteArray error;
        QCOMPARE(launchctl({"load", writeJob(label, true)}, &error), 1);
        QVERIFY(error.contains("invalid Label"));
        // The short wait gives a wrongly started program time to record its pid.
        QTest::qWait(100);
        QVERIFY(runs().isEmpty());
    }

    void openStartsBundleProgramDetached_data()
    {
        QTest::addColumn<QString>("bundleName");
        QTest::addColumn<QString>("executable");
        QTest::addColumn<bool>("infoPlist");
        QTest::newRow("named in Info.plist") << "Some App.app" << "runner" << true;
        QTest::newRow("named after bundle") << "Tool.app" << "Tool" << false;
    }

    void openStartsBundleProgramDetached()
    {
        QFETCH(QString, bundleName);
        QFETCH(QString, executable);
        QFETCH(bool, infoPlist);
        const QString bundle = dir.path() + "/" + bundleName;
        QVERIFY(QDir().mkpath(bundle + "/Contents/MacOS"));
        if (infoPlist) {
            QVERIFY(VelTest::writeFile(bundle + "/Contents/Info.plist",
                                       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                       "<key>CFBundleExecutable</key><string>runner</string>\n</dict>\n</plist>\n"));
        }
        const QString out = dir.path() + "/opened";
        QFile::remove(out);
        // The program writes "$PPID|args…|" to a .part file and then renames it, so the test never
        // reads half a record.
        writeExecutable(bundle + "/Contents/MacOS/" + executable,
                        QString("#!/bin/sh\nprintf '%s|' \"$PPID\" \"$@\" > '%1.part'\nmv '%1.part' '%1'\n").arg(out));

        QCOMPARE(VelTest::runProgram(VEL_TEST_OPEN, {bundle, "--args", "-s", "two words"}), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 5000);
        const QStringList seen = VelTest::readFile(out).split('|');
        // A parent pid equal to this test's pid would mean open had not started the program apart
        // from itself.
        QVERIFY2(seen.at(0).toLongLong() != QCoreApplication::applicationPid(), "not detached");
        // "two words" must arrive as one argument, spaces kept.
        QCOMPARE(seen.mid(1, 2), QStringList({"-s", "two words"}));

        QByteArray error;
        // A folder with no bundle layout is refused with exit code 1.
        QCOMPARE(VelTest::runProgram(VEL_TEST_OPEN, {dir.path()}, &error), 1);
        QVERIFY(error.contains("not an application bundle"));
    }
};

QTEST_GUILESS_MAIN(TestStandins)
#include "tst_standins.moc"
