#include "clock.h"
#include "helper.h"
#include "httpsserver.h"
#include "osdetection.h"
#include "signing.h"
#include "taskregistry.h"
#include "testsupport.h"
#include "velprocess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>

#include <sys/resource.h>
#include <unistd.h>

using VelHelper::TaskRegistry;
using VelHelper::VelProcess;

namespace {

const char underLimitVariable[] = "VEL_TEST_UNDER_PROCESS_LIMIT";
const char programVariable[] = "VEL_TEST_RERUN_PROGRAM";

// The threads of this process: under the limit, all the tasks its user has.
int threadCount()
{
    for (const QByteArray& line : VelTest::readBytes("/proc/self/status").split('\n')) {
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    }
    return -1;
}

bool setProcessLimit(rlim_t tasks)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0)
        return false;
    limit.rlim_cur = tasks;
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

// Runs the current test row again in a process that the per-user process
// limit binds. Root is exempt from it, so root runs the row as a user id no
// one else has; any other user runs it in a user namespace of its own, where
// its tasks are counted afresh. That user id cannot enter the build tree,
// its owner's alone: the rerun finds a copy of `program` where
// VEL_TEST_RERUN_PROGRAM says.
bool rerunUnderProcessLimit(const QString& program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(underLimitVariable, "1");
    const QStringList row = {QCoreApplication::applicationFilePath(),
                             QString("%1:%2").arg(QTest::currentTestFunction(), QTest::currentDataTag())};
    QTemporaryDir home("/tmp/veltest-limit-XXXXXX");
    const QString programCopy = home.path() + "/program";
    if (!home.isValid() || !QFile::copy(program, programCopy)
        || !QFile::setPermissions(programCopy, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther))
        return false;
    environment.insert(programVariable, programCopy);
    QProcess child;
    const bool rootOfTheSystem = ::getuid() == 0
        && VelTest::readBytes("/proc/self/uid_map").simplified() == "0 0 4294967295";
    if (rootOfTheSystem) {
        // Taken from this process's id and the count of reruns, so that no
        // test running beside it shares it, nor what an earlier rerun left
        // behind (a sanitizer's symbolizer) counts against its limit.
        static uint reruns = 0;
        const uint uid = 200000 + uint(::getpid()) % 10000 * 10 + reruns++ % 10;
        if (::chown(QFile::encodeName(home.path()).constData(), uid, uid) != 0)
            return false;
        for (const char* name : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_DATA_HOME", "VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX"})
            environment.insert(name, home.path());
        child.setProgram("setpriv");
        child.setArguments(QStringList{"--reuid", QString::number(uid), "--regid", QString::number(uid),
                                       "--clear-groups"} + row);
    } else {
        child.setProgram("unshare");
        child.setArguments(QStringList{"--user", "--map-root-user"} + row);
    }
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start();
    return child.waitForFinished(120000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

} // namespace

// The runner slots with real children, the tick driven by hand under a pinned
// clock, and the application object's request slots.
class TestTaskRegistry : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString workDir() const { return dir.path() + QLatin1Char('/'); }
    static void pin(qint64 seconds) { VelHelper::pinSecondsSinceEpoch(seconds); }

    // `waiting`: the task identifiers of launches still under way.
    VelProcess* add(TaskRegistry& registry, const QString& taskId, const QString& program, int period,
                    const QString& args = QString(), const QStringList& waiting = QStringList())
    {
        VelProcess* task = registry.addTask(taskId, 1, waiting);
        if (!task)
            return nullptr;
        task->launch(program, workDir(), args, period);
        return task;
    }

    VelProcess* addMissing(TaskRegistry& registry, const QString& taskId, int period)
    {
        VelProcess* task = add(registry, taskId, dir.filePath("missing"), period);
        if (task)
            VelTest::endsWithoutRunning(*task, 10000);
        return task;
    }

    static bool tickUntil(TaskRegistry& registry, const std::function<bool()>& done)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 15000) {
            registry.tick();
            if (done())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    static QString allTasks(TaskRegistry& registry) { return registry.taskStatus(QString(), false).resultText; }

    // Ends and frees every task through the heartbeat rule, so no child outlives its test.
    static void drain(TaskRegistry& registry)
    {
        qint64 now = qint64(VelHelper::secondsSinceEpoch());
        QVERIFY(tickUntil(registry, [&] {
            pin(now += 50);
            return allTasks(registry) == "{\"tasks\": []}";
        }));
    }

    static QJsonObject parsed(const QString& json)
    {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
        return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
    }

private slots:
    void cleanup() { pin(-1); }

    void applicationAnswersFromItsSlots()
    {
        auto* app = qobject_cast<VelHelper::HelperApp*>(qApp);
        QTimer* tick = nullptr;
        for (QTimer* timer : app->findChildren<QTimer*>())
            if (timer->interval() == 1000)
                tick = timer;
        // Idle while no task is held.
        QVERIFY(tick && !tick->isActive() && !tick->isSingleShot());

        QSignalSpy heartbeats(app, &VelHelper::HelperApp::heartbeatResponse);
        QSignalSpy statuses(app, &VelHelper::HelperApp::taskStatusResponse);
        app->heartbeatRequest(7, "nope");
        app->taskStatusRequest(8, QString(), false);
        app->taskStatusRequest(9, "nope", true);
        QCOMPARE(heartbeats.size(), 1);
        QCOMPARE(heartbeats[0], QVariantList({7, 2000, "Failed to find process with corresponding taskId"}));
        QCOMPARE(statuses.size(), 2);
        QCOMPARE(statuses[0], QVariantList({8, 0, "{\"tasks\": []}"}));
        QCOMPARE(statuses[1], QVariantList({9, 404, ""}));
    }

    void statusTextIsExact()
    {
        TaskRegistry registry;
        const QString missing = dir.filePath("missing");
        addMissing(registry, "t1", 0);
        const QString first = "{\"filename\":\"" + missing
            + "\",\"heartbeat\":0,\"running\":false,\"stdout\":\"\",\"taskId\":\"t1\",\"terminated\":true}";
        QCOMPARE(allTasks(registry), "{\"tasks\": [" + first + "]}");

        addMissing(registry, "t2", 5);
        const QString second = "{\"filename\":\"" + missing + "\",\"heartbeat\":5,\"heartbeatFailure\":false,"
            "\"running\":false,\"stdout\":\"\",\"taskId\":\"t2\",\"terminated\":true}";
        QCOMPARE(allTasks(registry), "{\"tasks\": [" + first + "," + second + "]}");
        const TaskRegistry::Answer one = registry.taskStatus("t2", false);
        QCOMPARE(one.resultCode, 0);
        QCOMPARE(one.resultText, second);
        drain(registry);
    }

    // The output file as the task left it, and the "stdout" a status carries.
    void statusCarriesFirstMiBOfOutput_data()
    {
        const int mib = 1024 * 1024;
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<qint64>("zerosAfter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("small") << QByteArray("one\r\ntwo\r") << qint64(0) << "one\ntwo";
        QTest::newRow("3 MiB") << QByteArray(3 * mib, 'a') << qint64(0) << QString(mib, 'a');
        QTest::newRow("character across the cap") << QByteArray(mib - 1, 'b') + "\xc3\xa9z" << qint64(0)
                                                  << QString(mib - 1, 'b');
        QTest::newRow("4 GiB, nul at 10") << QByteArray("0123456789") << qint64(4) * 1024 * mib << "0123456789";
        // Escaped, the first MiB of control bytes would be six: the text stops
        // at a MiB of JSON, before the escape or character that would pass it.
        QTest::newRow("3 MiB of control bytes") << QByteArray(3 * mib, '\x01') << qint64(0)
                                                << QString(mib / 6, QChar(1));
        const QByteArray quotes(mib / 2 - 2, '"');
        QTest::newRow("escape across the cap") << quotes + "\x01" << qint64(0) << QString(quotes);
        QTest::newRow("pair across the cap") << quotes + "\"\xf0\x9f\x98\x80" << qint64(0) << QString(quotes + '"');
        QTest::newRow("character up to the cap") << quotes + "\xc3\xa9\xc3\xa9x" << qint64(0)
                                                 << QString(quotes) + "\u00e9\u00e9";
    }

    void statusCarriesFirstMiBOfOutput()
    {
        QFETCH(QByteArray, written);
        QFETCH(qint64, zerosAfter);
        QFETCH(QString, expected);
        const int mib = 1024 * 1024;
        TaskRegistry registry;
        VelProcess* task = addMissing(registry, "output", 0);
        // Sparse past what was written, so a big file costs no disk.
        QFile file(task->getStdoutFilename());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(written) == written.size());
        QVERIFY(file.resize(written.size() + zerosAfter));
        file.close();
        const QString status = registry.taskStatus("output", false).resultText;
        QCOMPARE(parsed(status).value("stdout").toString(), expected);
        const int start = status.indexOf("\"stdout\":\"") + 10;
        QVERIFY(status.mid(start, status.indexOf("\",\"taskId\":") - start).toUtf8().size() <= mib);
        drain(registry);
    }

    void outsideIdentifiersStayInWorkingFolder()
    {
        struct Case { QString taskId; QString file; QString output; };
        const QList<Case> cases = {
            {"a/b\\c", "a%2Fb%5Cc-stdout.txt", "[x]\nto stderr\n"},
            // Each would share the first one's file were "/" and "\\" replaced by
            // "_", or "%" itself left as it is.
            {"a_b_c", "a_b_c-stdout.txt", "[x]\nto stderr\n"},
            {"a%2Fb%5Cc", "a%252Fb%255Cc-stdout.txt", "[x]\nto stderr\n"},
            {"../\"q\"\u00e9\u4e2d", "..%2F\"q\"\u00e9\u4e2d-stdout.txt", "[x]\nto stderr\n"},
            {QString::fromUtf8("n\0/../x", 7), "n%00%2F..%2Fx-stdout.txt", "[x]\nto stderr\n"},
            {QString(300, 'L'), QString(), QString()}, // too long for a file name: the start fails
        };
        TaskRegistry registry;
        for (const Case& c : cases)
            add(registry, c.taskId, VelTest::childProgram("child_echo"), 0, "x");
        QVERIFY(tickUntil(registry, [&] { return !allTasks(registry).contains("\"terminated\":false"); }));

        QStringList expectedFiles;
        for (const Case& c : cases) {
            const QJsonObject status = parsed(registry.taskStatus(c.taskId, false).resultText);
            QCOMPARE(status.value("taskId").toString(), c.taskId);
            QCOMPARE(status.value("stdout").toString(), c.output);
            if (!c.file.isEmpty())
                expectedFiles << c.file;
        }
        QCOMPARE(parsed(allTasks(registry)).value("tasks").toArray().size(), cases.size());
        expectedFiles.sort();
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), expectedFiles);
        QCOMPARE(QDir(dir.path() + "/..").entryList({"*stdout*"}, QDir::Files | QDir::Hidden), QStringList());

        drain(registry);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    void silentTaskIsEndedAndFreed()
    {
        TaskRegistry registry;
        pin(90);
        VelProcess* task = add(registry, "quiet", VelTest::childProgram("child_sleep"), 10);
        const QString output = task->getStdoutFilename();
        QTRY_VERIFY_WITH_TIMEOUT(task->isRunning(), 10000);
        pin(100);
        QCOMPARE(registry.heartbeat("quiet").resultCode, 0);
        pin(110);
        registry.tick();
        QVERIFY(!task->isTerminating());
        pin(111);
        registry.tick();
        QVERIFY(task->isTerminating());
        QCOMPARE(parsed(registry.taskStatus("quiet", false).resultText).value("heartbeatFailure"), QJsonValue(true));

        // Terminating but not yet terminated: the keep-alive counts, the end request stays.
        const TaskRegistry::Answer late = registry.heartbeat("quiet");
        QCOMPARE(late.resultCode, 0);
        QCOMPARE(late.resultText, QString("Success"));
        QCOMPARE(task->lastHeartbeat(), quint64(111));

        pin(150);
        QVERIFY(tickUntil(registry, [&] { return task->isCleanedUp(); }));
        QCOMPARE(task->terminatedTime(), quint64(150));
        QVERIFY(QFile::exists(output));

        pin(120); // a clock set back frees nothing
        registry.tick();
        pin(190);
        registry.tick();
        QCOMPARE(registry.heartbeat("quiet").resultCode, 1000);
        pin(191);
        registry.tick();
        QCOMPARE(registry.heartbeat("quiet").resultCode, 2000);
        QCOMPARE(registry.taskStatus("quiet", false).resultCode, 404);
        QVERIFY(!QFile::exists(output));
    }

    void endedTaskTakesNoHeartbeatButStatusKeepsItAlive()
    {
        TaskRegistry registry;
        pin(1000);
        VelProcess* task = addMissing(registry, "over", 5);
        QCOMPARE(task->terminatedTime(), quint64(1000));

        pin(1003);
        const TaskRegistry::Answer answer = registry.heartbeat("over");
        QCOMPARE(answer.resultCode, 1000);
        QCOMPARE(answer.resultText, QString("Process is terminated"));
        QCOMPARE(task->lastHeartbeat(), quint64(1000));
        pin(1004);
        QCOMPARE(registry.taskStatus("over", true).resultCode, 0);
        QCOMPARE(task->lastHeartbeat(), quint64(1004));

        pin(500); // set back: no time-out, no cleanup
        registry.tick();
        QVERIFY(!task->isTerminating());

        pin(1010);
        registry.tick();
        QVERIFY(task->isTerminating());
        QCOMPARE(parsed(registry.taskStatus("over", false).resultText).value("heartbeatFailure"), QJsonValue(true));
        pin(1012);
        registry.tick();
        QVERIFY(task->isCleanedUp());
        QCOMPARE(task->terminatedTime(), quint64(1012));
        pin(1052);
        registry.tick();
        QCOMPARE(registry.taskStatus("over", false).resultCode, 0);
        pin(1053);
        registry.tick();
        QCOMPARE(registry.taskStatus("over", false).resultCode, 404);
    }

    // Keep-alives the API noted as they arrived count like those answered
    // here: for every task of the identifier, and a heartbeat not for a task
    // that has ended.
    void keepAlivesNotedOnArrivalCount()
    {
        using Board = VelHelper::KeepAliveBoard;
        TaskRegistry registry;
        const std::shared_ptr<Board> board = registry.keepAlives();
        pin(5000);
        VelProcess* older = add(registry, "noted", VelTest::childProgram("child_sleep"), 10);
        VelProcess* newer = add(registry, "noted", VelTest::childProgram("child_sleep"), 10);
        VelProcess* beaten = addMissing(registry, "beaten", 10);
        VelProcess* queried = addMissing(registry, "queried", 10);
        pin(5008);
        board->arrived("noted", Board::HeartbeatRoute);
        board->arrived("beaten", Board::HeartbeatRoute);
        board->arrived("queried", Board::StatusQuery);
        pin(5011);
        registry.tick();
        QVERIFY(!older->isTerminating());
        QVERIFY(!newer->isTerminating());
        QVERIFY(beaten->isTerminating());
        QVERIFY(!queried->isTerminating());
        pin(5019);
        registry.tick();
        QVERIFY(older->isTerminating());
        QVERIFY(newer->isTerminating());
        drain(registry);
    }

    // A heartbeat keeps every task of the identifier alive whose program
    // runs. The status is that of the earliest launched of those, which here
    // is neither in the lowest slot nor the newest; once none runs, that of
    // the newest.
    void sharedIdentifierConcernsEveryTask()
    {
        TaskRegistry registry;
        pin(2000);
        QVERIFY(addMissing(registry, "other", 0));
        VelProcess* earliest = add(registry, "dup", VelTest::childProgram("child_sleep"), 100);
        pin(2041);
        registry.tick(); // frees "other", whose slot the next "dup" takes
        VelProcess* later = add(registry, "dup", VelTest::childProgram("child_sleep"), 110);
        VelProcess* ended = addMissing(registry, "dup", 120);
        QTRY_VERIFY_WITH_TIMEOUT(earliest->isRunning() && later->isRunning(), 10000);

        pin(2045);
        QCOMPARE(registry.heartbeat("dup").resultCode, 0);
        QCOMPARE(earliest->lastHeartbeat(), quint64(2045));
        QCOMPARE(later->lastHeartbeat(), quint64(2045));
        QCOMPARE(ended->lastHeartbeat(), quint64(2041));
        const auto shownPeriod = [&] {
            return parsed(registry.taskStatus("dup", false).resultText).value("heartbeat").toInt();
        };
        QCOMPARE(shownPeriod(), 100);
        QList<int> periods; // in slot order
        for (const QJsonValue task : parsed(allTasks(registry)).value("tasks").toArray())
            periods << task.toObject().value("heartbeat").toInt();
        QCOMPARE(periods, QList<int>({110, 100, 120}));

        earliest->signalTermination(false);
        QTRY_VERIFY_WITH_TIMEOUT(earliest->hasEnded(), 10000);
        QCOMPARE(shownPeriod(), 110);
        later->signalTermination(false);
        QTRY_VERIFY_WITH_TIMEOUT(later->hasEnded(), 10000);
        QCOMPARE(shownPeriod(), 120);
        QCOMPARE(registry.heartbeat("dup").resultCode, 1000);
        drain(registry);
    }

    // A page launches again with the identifier of a task that has ended but
    // still holds its slot, other slots being empty: the ended task keeps its
    // slot and its output, and heartbeats go to the new one. A newer task in
    // the same folder writes a file of its own, which goes with it.
    void endedIdentifierLaunchedAgain()
    {
        TaskRegistry registry;
        pin(4000);
        VelProcess* ended = add(registry, "again", VelTest::childProgram("child_echo"), 0, "ended");
        QTRY_VERIFY_WITH_TIMEOUT(ended->isTerminated(), 10000);
        QCOMPARE(registry.heartbeat("again").resultCode, 1000);
        VelProcess* running = add(registry, "again", VelTest::childProgram("child_sleep"), 100);
        QCOMPARE(parsed(allTasks(registry)).value("tasks").toArray().size(), 2);
        const QString endedOutput = ended->getStdoutFilename();
        QCOMPARE(VelTest::readFile(endedOutput), QString("[ended]\nto stderr\n"));
        QTRY_VERIFY_WITH_TIMEOUT(running->isRunning(), 10000);
        pin(4005);
        QCOMPARE(registry.heartbeat("again").resultCode, 0);
        QCOMPARE(running->lastHeartbeat(), quint64(4005));

        VelProcess* newer = add(registry, "again", VelTest::childProgram("child_echo"), 0, "x");
        QCOMPARE(parsed(allTasks(registry)).value("tasks").toArray().size(), 3);
        QTRY_VERIFY_WITH_TIMEOUT(newer->isTerminated(), 10000);
        QCOMPARE(parsed(registry.taskStatus("again", false).resultText).value("terminated"), QJsonValue(false));
        QCOMPARE(registry.heartbeat("again").resultCode, 0);
        const QString output = running->getStdoutFilename();
        const QString newerOutput = newer->getStdoutFilename();
        QCOMPARE(QSet<QString>({endedOutput, output, newerOutput}).size(), 3);
        QCOMPARE(QFileInfo(newerOutput).path(), QFileInfo(output).path());
        QCOMPARE(VelTest::readFile(newerOutput), QString("[x]\nto stderr\n"));
        pin(4046);
        registry.tick();
        QCOMPARE(parsed(allTasks(registry)).value("tasks").toArray().size(), 1);
        QVERIFY(QFile::exists(output));
        QVERIFY(!QFile::exists(newerOutput));
        QVERIFY(!QFile::exists(endedOutput));
        drain(registry);
        QVERIFY(!QFile::exists(output));
    }

    // An ended task gives its slot to a launch of its identifier only when
    // no other is left: none is empty, or the empty ones are those that
    // launches still under way need. Either way the launches under way find
    // their slots.
    void endedTaskGivesUpItsSlotLast_data()
    {
        QTest::addColumn<int>("filled"); // slots of other identifiers' tasks
        QTest::addColumn<QStringList>("waiting");
        QTest::addColumn<bool>("freed");
        QTest::newRow("slots empty") << 0 << QStringList() << false;
        QTest::newRow("no slot empty") << 31 << QStringList() << true;
        QTest::newRow("the empty slot needed by another identifier's launch")
            << 30 << QStringList{"other"} << true;
        QTest::newRow("the empty slot, a launch of the same identifier waiting")
            << 30 << QStringList{"again"} << false;
    }

    void endedTaskGivesUpItsSlotLast()
    {
        QFETCH(int, filled);
        QFETCH(QStringList, waiting);
        QFETCH(bool, freed);
        TaskRegistry registry;
        pin(7000);
        for (int i = 0; i < filled; ++i)
            QVERIFY(addMissing(registry, "filled-" + QString::number(i), 0));
        VelProcess* ended = add(registry, "again", VelTest::childProgram("child_echo"), 0, "ended");
        QTRY_VERIFY_WITH_TIMEOUT(ended->isTerminated(), 10000);
        const QString output = ended->getStdoutFilename();
        const QStringList launches = waiting + QStringList{"again"};
        QVERIFY(registry.hasRoom(launches));
        QCOMPARE(registry.hasRoom(launches + QStringList{"third"}), filled == 0);

        QVERIFY(add(registry, "again", dir.filePath("missing"), 0, QString(), waiting));
        QCOMPARE(QFile::exists(output), !freed);
        QCOMPARE(registry.taskStatus(QString(), false).resultText.count("\"taskId\":\"again\""), freed ? 1 : 2);
        for (const QString& taskId : waiting)
            QVERIFY(add(registry, taskId, dir.filePath("missing"), 0));
        drain(registry);
    }

    // With the per-user process limit reached, a launch gets no launcher
    // thread or its program no process. Without a thread the launch is
    // refused and leaves no task; without a process the task is over at once
    // and freed as usual.
    void taskThatCannotStart_data()
    {
        QTest::addColumn<int>("spare");
        QTest::newRow("no launcher thread") << 0;
        QTest::newRow("no child") << 1;
    }

    void taskThatCannotStart()
    {
        // The package's signature, made before the rerun: the user the rerun
        // runs as cannot read the signing key.
        const char signatureVariable[] = "VEL_TEST_PACKAGE_SIGNATURE";
        if (!qEnvironmentVariableIsSet(underLimitVariable)) {
            qputenv(signatureVariable, VelTest::signHex(VelTest::readBytes(VelTest::childProgram("child_sleep"))));
            QVERIFY(rerunUnderProcessLimit(VelTest::childProgram("child_sleep")));
            return;
        }
        QFETCH(int, spare);
        auto* app = qobject_cast<VelHelper::HelperApp*>(qApp);
        const QString package = dir.filePath("sleeper");
        QVERIFY(QFile::copy(qEnvironmentVariable(programVariable), package));
        const QString signature = qEnvironmentVariable(signatureVariable);
        QSignalSpy launches(app, &VelHelper::HelperApp::launchResponse);
        QSignalSpy statuses(app, &VelHelper::HelperApp::taskStatusResponse);
        const auto status = [&] {
            app->taskStatusRequest(2, "limited", false);
            return statuses.takeLast();
        };
        pin(6000);
        rlimit saved;
        QVERIFY(getrlimit(RLIMIT_NPROC, &saved) == 0);
        QVERIFY(setProcessLimit(rlim_t(threadCount() + spare)));
        app->launchRequestProceedWithApp(package, QString(), signature, QString(), 1, "limited", 5, QString());
        QTRY_VERIFY_WITH_TIMEOUT(parsed(status().value(2).toString()).value("terminated").toBool()
                                     || launches.value(0).value(1).toInt() != 0,
                                 10000);
        QVERIFY(setProcessLimit(saved.rlim_cur));

        if (spare == 0) {
            QCOMPARE(launches.value(0), QVariantList({1, 8000, "Failed to start process, no more free runner"}));
            QCOMPARE(status(), QVariantList({2, 404, ""}));
            QVERIFY(VelTest::logText().contains("the system allows no further thread"));
            return;
        }
        QCOMPARE(launches.value(0), QVariantList({1, 0, "limited"}));
        QCOMPARE(parsed(status().value(2).toString()).value("running"), QJsonValue(false));
        QSignalSpy heartbeats(app, &VelHelper::HelperApp::heartbeatResponse);
        app->heartbeatRequest(3, "limited");
        QCOMPARE(heartbeats.value(0).value(1), QVariant(1000));

        pin(6006);
        app->heartbeat(); // the heartbeat rule ends it like any other task
        app->heartbeat();
        pin(6046);
        app->heartbeat();
        QCOMPARE(status().value(1), QVariant(0));
        pin(6047);
        app->heartbeat();
        QCOMPARE(status().value(1), QVariant(404));
    }

    // The application object's slots all taken but one, one by an ended task
    // of "again". A launch of "again" and then one of another identifier are
    // under way together: the first fits in its ended task's slot, so the
    // second finds the empty one, and both start.
    void launchesUnderWayFitBesideAnEndedTask()
    {
        auto* app = qobject_cast<VelHelper::HelperApp*>(qApp);
        const QByteArray program = VelTest::readBytes(VelTest::childProgram("child_echo"));
        VelTest::HttpsServer server;
        VelTest::HttpsResponse package;
        package.body = program;
        server.serve("/echo", package);
        VelTest::HttpsResponse manifest;
        manifest.body = "<helper version=\"1.0\">\n<app name=\"Echo\"><target os=\""
            + VelHelper::OSDetection::getPlatform().toUtf8() + "\"><url>echo</url><md5>"
            + QCryptographicHash::hash(program, QCryptographicHash::Md5).toHex() + "</md5><signature>"
            + VelTest::signHex(program) + "</signature></target></app>\n</helper>\n";
        server.serve("/apps.xml", manifest);
        QVERIFY(server.start());
        VelTest::HttpsServer::trustDevelopmentCa();
        QSignalSpy answers(app, &VelHelper::HelperApp::launchResponse);
        QSignalSpy statuses(app, &VelHelper::HelperApp::taskStatusResponse);
        const auto launch = [&](int requestId, const QString& taskId) {
            app->launchRequest(requestId, server.url("/apps.xml").toString(), "Echo", QString(), taskId, 0);
        };
        const auto status = [&](const QString& taskId) {
            app->taskStatusRequest(0, taskId, false);
            return statuses.takeLast().value(2).toString();
        };

        pin(8000);
        for (int i = 1; i < TaskRegistry::slotCount; ++i) {
            const QString taskId = i < TaskRegistry::slotCount - 1 ? "filled-" + QString::number(i) : "again";
            launch(i, taskId);
            QTRY_COMPARE_WITH_TIMEOUT(answers.size(), i, 10000);
            QCOMPARE(answers.last(), QVariantList({i, 0, taskId}));
        }
        QTRY_VERIFY_WITH_TIMEOUT(parsed(status("again")).value("terminated").toBool(), 10000);
        launch(100, "again");
        launch(101, "other");
        QTRY_COMPARE_WITH_TIMEOUT(answers.size(), TaskRegistry::slotCount + 1, 10000);
        QList<QVariantList> last = answers.mid(TaskRegistry::slotCount - 1);
        std::sort(last.begin(), last.end(),
                  [](const QVariantList& a, const QVariantList& b) { return a.value(0).toInt() < b.value(0).toInt(); });
        QCOMPARE(last, QList<QVariantList>({{100, 0, "again"}, {101, 0, "other"}}));

        qint64 now = 8000;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                pin(now += 50);
                app->heartbeat();
                return status(QString()) == "{\"tasks\": []}";
            }(),
            15000);
    }

    void fullRegistryRefusesTask()
    {
        TaskRegistry registry;
        pin(3000);
        for (int i = 0; i < TaskRegistry::slotCount; ++i)
            QVERIFY(addMissing(registry, QString::number(i), 0));
        QVERIFY(!add(registry, "one too many", dir.filePath("missing"), 0));
        pin(3041);
        registry.tick();
        QCOMPARE(allTasks(registry), QString("{\"tasks\": []}"));
    }
};

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    TestTaskRegistry test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_taskregistry.moc"
