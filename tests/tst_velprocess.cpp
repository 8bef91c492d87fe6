/*
 * Starts real child programs through VelProcess and polls its state accessors until they change;
 * VelProcess launches, watches and ends them on launcher threads. Each task's output file, named
 * from its escaped task id, lives in a temporary folder and is removed when the task object is
 * destroyed. The tests cover argument splitting, the order of the running and terminated phases,
 * start failures and the cause logged for them, retries while a program is busy, and ending a
 * whole process group. Some tests pin the clock so that terminatedTime reads back a known number,
 * and cleanup undoes the pin after every test.
 */
#include "clock.h"
#include "testsupport.h"
#include "velprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/types.h>

using VelHelper::VelProcess;

// Real children started, watched and ended by their launcher threads.
class TestVelProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString workDir() const { return dir.path() + QLatin1Char('/'); }

    // Ended, or a zombie that only its new parent has yet to reap.
    static bool isGone(pid_t pid)
    {
        // /proc/<pid>/stat is empty once the process is gone. The command name sits in parentheses
        // and may itself hold ')' or blanks, so the state letter is taken two bytes after the last
        // ')'. For example, in "123 (child) Z 1 ...", the last ')' is at index 10 and index 12
        // holds "Z".
        const QByteArray stat = VelTest::readBytes(QString("/proc/%1/stat").arg(pid));
        return stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
    }

    // The returned pointer owns the task. Resetting it removes the task's output file, as the
    // phase test checks.
    std::unique_ptr<VelProcess> start(const QString& taskId, const QString& program, const QString& args = QString())
    {
        auto task = std::make_unique<VelProcess>();
        task->setTaskId(taskId, 1);
        task->launch(program, workDir(), args, 0);
        return task;
    }

private slots:
    // A pinned clock would otherwise carry into the next test's terminatedTime checks.
    void cleanup() { VelHelper::pinSecondsSinceEpoch(-1); }

    // Arguments are split at each single blank, with no quoting or escaping, and empty pieces are
    // kept. "a  b" gives a, "" and b. child_echo prints each argument in brackets and then "to
    // stderr", which lands in the same output file.
    void argumentsSplitAtEverySingleBlank()
    {
        struct Case { QString args; QString lines; };
        const QList<Case> cases = {
            {"", "[]\n"},
            {"one", "[one]\n"},
            {"a  b", "[a]\n[]\n[b]\n"},
            {" lead trail ", "[]\n[lead]\n[trail]\n[]\n"},
            {"\"quoted words\" back\\slash $HOME;x", "[\"quoted]\n[words\"]\n[back\\slash]\n[$HOME;x]\n"},
        };
        // All children at once: each task needs a few seconds to end.
        std::vector<std::unique_ptr<VelProcess>> tasks;
        // All children are started before any is awaited, so their multi-second ends overlap
        // instead of adding up.
        for (int i = 0; i < cases.size(); ++i)
            tasks.push_back(start(QString("args%1").arg(i), VelTest::childProgram("child_echo"), cases[i].args));
        for (int i = 0; i < cases.size(); ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(tasks[i]->isTerminated(), 10000);
            QCOMPARE(VelTest::readFile(tasks[i]->getStdoutFilename()), cases[i].lines + "to stderr\n");
        }
    }

    void childThatExitsPassesThroughItsPhases()
    {
        VelHelper::pinSecondsSinceEpoch(500);
        auto task = start("a/b\\c", VelTest::childProgram("child_echo"), "x");
        // The task id is percent-encoded in the file name, '/' as %2F and '\' as %5C, so "a/b\c"
        // becomes "a%2Fb%5Cc-stdout.txt".
        const QString output = dir.filePath("a%2Fb%5Cc-stdout.txt");
        QCOMPARE(task->getStdoutFilename(), output);
        QCOMPARE(task->getTaskId(), QString("a/b\\c"));

        QTRY_VERIFY_WITH_TIMEOUT(task->isRunning(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!task->isRunning(), 10000);
        QVERIFY(!task->isTerminated()); // the 2-second pause before the end is recorded
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 10000);
        // The end is stamped with the pinned clock, so it reads 500.
        QCOMPARE(task->terminatedTime(), quint64(500));
        QVERIFY(!task->isTerminating());
        QCOMPARE(VelTest::readFile(output), QString("[x]\nto stderr\n"));

        // Destroying the task removes its output file and leaves the folder empty.
        task.reset();
        QVERIFY(!QFile::exists(output));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }

    void missingExecutableEndsWithoutRunning()
    {
        auto task = start("gone", dir.filePath("no-such-program"));
        // A program that does not exist never reaches the running phase, yet the task still ends.
        QVERIFY(VelTest::endsWithoutRunning(*task, 10000));

        task.reset();
        QVERIFY(!QFile::exists(dir.filePath("gone-stdout.txt")));
    }

    // A file left under the output file's name, such as one a program of an
    // earlier agent still writes, is replaced, not truncated: that program
    // keeps its own file.
    void leftoverOutputFileIsReplaced()
    {
        const QString output = dir.filePath("left-stdout.txt");
        QVERIFY(VelTest::writeFile(output, "earlier\n"));
        // The earlier file is opened before the task starts. Reading "earlier" through this handle
        // afterwards, while the path now holds the new output, shows the task swapped in a new
        // file instead of rewriting the old one.
        QFile earlier(output);
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        auto task = start("left", VelTest::childProgram("child_echo"), "x");
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 10000);
        QCOMPARE(VelTest::readFile(output), QString("[x]\nto stderr\n"));
        QCOMPARE(earlier.readAll(), QByteArray("earlier\n"));
    }

    // A task whose program cannot start never runs, and the log says why. A
    // link in the output file's place is neither followed nor removed.
    void startFailureNamesItsCause_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        // Each row names the kind of setup and the strerror text its start must log.
        QTest::newRow("no such interpreter") << "interpreter" << "No such file or directory";
        QTest::newRow("not executable") << "mode" << "Permission denied";
        QTest::newRow("read-only folder") << "read-only" << "Read-only file system";
        QTest::newRow("link as output file") << "link" << "Too many levels of symbolic links";
    }

    void startFailureNamesItsCause()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        // Each kind gets its own folder, so the read-only mount and the link touch nothing else.
        const QString folder = dir.filePath(kind);
        const QString program = folder + "/program";
        const QString output = folder + "/task-stdout.txt";
        const QString data = folder + "/data.txt";
        QVERIFY(QDir().mkpath(folder));
        // The "interpreter" program names a nonexistent interpreter in its #! line, and the "mode"
        // program lacks the execute bit.
        QVERIFY(VelTest::writeFile(program, kind == "interpreter" ? "#!/nonexistent/sh\n" : "#!/bin/sh\necho ran\n"));
        QVERIFY(QFile::setPermissions(program, kind == "mode" ? QFile::ReadOwner | QFile::WriteOwner
                                                              : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(VelTest::writeFile(data, "kept\n"));
        if (kind == "link")
            QVERIFY(QFile::link("data.txt", output));
        const QByteArray mountPoint = QFile::encodeName(folder);
        if (kind == "read-only") {
            // A bind mount cannot be made read-only in one step, so the folder is bound onto
            // itself and then remounted read-only. Mounting needs the privileges to do so.
            QVERIFY2(mount(mountPoint.constData(), mountPoint.constData(), nullptr, MS_BIND, nullptr) == 0
                         && mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                     std::strerror(errno));
        }

        auto task = std::make_unique<VelProcess>();
        task->setTaskId("task", 1);
        task->launch(program, folder + "/", QString(), 0);
        // The result is stored before any check, so the mount is detached below even when the task
        // ran.
        const bool neverRan = VelTest::endsWithoutRunning(*task, 10000);
        task.reset();
        if (kind == "read-only")
            QVERIFY(umount2(mountPoint.constData(), MNT_DETACH) == 0);
        QVERIFY(neverRan);
        const QString line = "ERROR: VelProcessLauncher::run() failed to start app with executable: " + program + " error: ";
        const QString log = VelTest::logText();
        // Takes the text after the last occurrence of the logged prefix, up to the end of that
        // line: the error text for this start.
        const QString rest = log.section(line, -1).section('\n', 0, 0);
        QVERIFY2(log.contains(line) && rest.contains(cause), qPrintable(rest));
        QCOMPARE(VelTest::readFile(data), QString("kept\n"));
        // The link is still in place, so the start neither followed it nor removed it.
        QCOMPARE(QFileInfo(output).isSymLink(), kind == "link");
    }

    // A program written a moment ago may still be open for writing, here by
    // this test, elsewhere in a child another thread has just forked and not
    // yet turned into its program: its start then fails for a while with
    // "Text file busy", and the launcher tries again.
    void programStillOpenForWritingStartsOnceClosed()
    {
        const QString program = dir.filePath("busy-echo");
        QVERIFY(QFile::copy(VelTest::childProgram("child_echo"), program));
        QFile writer(program);
        // Keeping the copied program open for writing makes exec fail with "Text file busy" until
        // the writer closes after 300 ms.
        QVERIFY(writer.open(QIODevice::ReadWrite));
        auto task = start("busy", program, "x");
        QThread::msleep(300);
        writer.close();
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 10000);
        QCOMPARE(VelTest::readFile(task->getStdoutFilename()), QString("[x]\nto stderr\n"));
    }

    void endRequestDuringStartEndsChild()
    {
        VelHelper::pinSecondsSinceEpoch(700);
        auto task = start("pending", VelTest::childProgram("child_sleep"));
        // The end is requested straight after launch, before the child can run. The task counts as
        // terminating at once, but there is nothing to finish yet.
        task->signalTermination(false);
        QVERIFY(task->isTerminating());
        task->finishTerminateIfProcessIsStopped(); // nothing to complete yet
        QVERIFY(!task->isCleanedUp());

        // The child obeys SIGTERM, so it ends well inside the 6-second grace.
        QElapsedTimer elapsed;
        elapsed.start();
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 10000);
        QVERIFY2(elapsed.elapsed() < 6000, qPrintable(QString::number(elapsed.elapsed())));
        // The child's end is stamped with the pinned clock, 700.
        QCOMPARE(task->terminatedTime(), quint64(700));

        VelHelper::pinSecondsSinceEpoch(900);
        // Finishing stamps the time again with the clock as it reads now, so terminatedTime moves
        // to 900. With false passed above, no heartbeat failure is recorded.
        task->finishTerminateIfProcessIsStopped();
        QVERIFY(task->isCleanedUp());
        QVERIFY(task->isTerminated());
        QVERIFY(!task->isRunning());
        QVERIFY(!task->wasTerminatedViaHeartbeatFailure());
        QCOMPARE(task->terminatedTime(), quint64(900));
    }

    // What the program started ends with the task, also when it ignores SIGTERM.
    void endingTaskEndsProcessGroup_data()
    {
        QTest::addColumn<QString>("args");
        QTest::newRow("obeys") << QString();
        QTest::newRow("ignores SIGTERM") << "stubborn";
    }

    void endingTaskEndsProcessGroup()
    {
        QFETCH(QString, args);
        auto task = start("family", VelTest::childProgram("child_spawner"), args);
        const QRegularExpression named("grandchild (\\d+)");
        QRegularExpressionMatch match;
        // child_spawner prints its grandchild's pid. The output file is polled until that line
        // shows up.
        QTRY_VERIFY_WITH_TIMEOUT((match = named.match(VelTest::readFile(task->getStdoutFilename()))).hasMatch(), 10000);
        const pid_t grandchild = pid_t(match.captured(1).toInt());
        // The grandchild must be alive before the end, or its disappearance would prove nothing.
        QVERIFY(!isGone(grandchild));

        task->signalTermination(false);
        // The longer timeout leaves room for the grace period when the child ignores SIGTERM.
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 20000);
        // A zombie counts as gone: once its parent has ended, only its new parent is left to reap
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(isGone(grandchild), 5000);
    }

    void childIgnoringTermIsKilledAfterGrace()
    {
        auto task = start("stubborn", VelTest::childProgram("child_stubborn"));
        QTRY_VERIFY_WITH_TIMEOUT(task->isRunning(), 10000);
        QElapsedTimer elapsed;
        elapsed.start();
        // Passing true records the end as a heartbeat failure, which is checked below.
        task->signalTermination(true);
        QTRY_VERIFY_WITH_TIMEOUT(!task->isRunning(), 15000);
        // The child ignores SIGTERM, so it only stops once the 6-second grace has run out.
        QVERIFY2(elapsed.elapsed() >= 6000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(task->wasTerminatedViaHeartbeatFailure());
        QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestVelProcess)
#include "tst_velprocess.moc"
