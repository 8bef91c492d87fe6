#include "clock.h"
#include "helper.h"
#include "taskregistry.h"
#include "testsupport.h"
#include "velprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

using VelHelper::TaskRegistry;
using VelHelper::VelProcess;

// The runner slots with real children, the tick driven by hand under a pinned
// clock, and the application object's request slots.
class TestTaskRegistry : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString workDir() const { return dir.path() + QLatin1Char('/'); }
    static void pin(qint64 seconds) { VelHelper::pinSecondsSinceEpoch(seconds); }

    VelProcess* add(TaskRegistry& registry, const QString& taskId, const QString& program, int period,
                    const QString& args = QString())
    {
        VelProcess* task = registry.addTask();
        if (!task)
            return nullptr;
        task->setTaskId(taskId, 1);
        task->launch(program, workDir(), args, period);
        return task;
    }

    VelProcess* addMissing(TaskRegistry& registry, const QString& taskId, int period)
    {
        VelProcess* task = add(registry, taskId, dir.filePath("missing"), period);
        QElapsedTimer waited;
        waited.start();
        while (task && !task->isTerminated() && waited.elapsed() < 10000)
            QThread::msleep(2);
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
        QVERIFY(tick && tick->isActive() && !tick->isSingleShot());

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

    void outsideIdentifiersStayInWorkingFolder()
    {
        struct Case { QString taskId; QString file; QString output; };
        const QList<Case> cases = {
            {"a/b\\c", "a_b_c-stdout.txt", "[x]\nto stderr\n"},
            {"../\"q\"\u00e9\u4e2d", ".._\"q\"\u00e9\u4e2d-stdout.txt", "[x]\nto stderr\n"},
            {QString::fromUtf8("n\0/../x", 7), "n__.._x-stdout.txt", "[x]\nto stderr\n"},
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

    void sharedIdentifierConcernsLowerSlot()
    {
        TaskRegistry registry;
        pin(2000);
        VelProcess* lower = add(registry, "dup", VelTest::childProgram("child_sleep"), 30);
        VelProcess* upper = add(registry, "dup", VelTest::childProgram("child_sleep"), 40);
        QTRY_VERIFY_WITH_TIMEOUT(lower->isRunning() && upper->isRunning(), 10000);

        pin(2005);
        QCOMPARE(registry.heartbeat("dup").resultCode, 0);
        QCOMPARE(lower->lastHeartbeat(), quint64(2005));
        QCOMPARE(upper->lastHeartbeat(), quint64(2000));
        QCOMPARE(parsed(registry.taskStatus("dup", false).resultText).value("heartbeat").toInt(), 30);
        const QJsonArray tasks = parsed(allTasks(registry)).value("tasks").toArray();
        QCOMPARE(tasks.size(), 2);
        QCOMPARE(tasks[1].toObject().value("heartbeat").toInt(), 40);
        drain(registry);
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
