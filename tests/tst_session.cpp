/*
 * Checks how the workspace watcher reacts to session notices on a private D-Bus daemon, where a
 * fake logind answers session look-ups and the test sends PropertiesChanged signals from that fake
 * session's path. Each test creates its own watcher and counts its workspaceActivated and
 * workspaceDeactivated signals with QSignalSpy.
 */
#include "sessionobserver.h"
#include "workspacewatcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

// A stand-in for systemd-logind on a private bus, answering on a thread of its
// own so the watcher's blocking look-up from the main thread gets its reply.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public slots:
    // Only the id "auto" resolves to the session at sessionPath; any other id gets a path where no
    // signals are ever sent.
    QDBusObjectPath GetSession(const QString& id)
    {
        return QDBusObjectPath(id == "auto" ? "/org/freedesktop/login1/session/_32" : "/none");
    }
};

// Must match the path GetSession returns for "auto", or the watcher would listen where sendChange
// never emits.
static const char* sessionPath = "/org/freedesktop/login1/session/_32";

class TestSession : public QObject
{
    Q_OBJECT

    QProcess bus;
    QThread logindThread;
    FakeLogind* logind = nullptr;
    QString address;

    // Emits on the "logind" connection opened in initTestCase, so the sender is the owner of
    // org.freedesktop.login1. The arguments follow the PropertiesChanged layout: interface name,
    // changed properties, and an empty list of invalidated properties.
    void sendChange(const QString& interface, const QVariantMap& changed)
    {
        QDBusMessage signal = QDBusMessage::createSignal(sessionPath, "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged");
        signal << interface << changed << QStringList();
        QVERIFY(QDBusConnection(QStringLiteral("logind")).send(signal));
    }

private slots:
    void initTestCase()
    {
        // With --print-address=1 the daemon writes its address as a line on stdout, which is read
        // once that line is ready.
        bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY2(bus.waitForStarted(), "dbus-daemon is needed");
        QTRY_VERIFY(bus.canReadLine());
        address = QString::fromUtf8(bus.readLine()).trimmed();
        // Qt's system bus connection reads this variable, so watchers created later in this
        // process connect to the private daemon.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());

        logindThread.start();
        logind = new FakeLogind;
        logind->moveToThread(&logindThread);
        bool ok = false;
        // The connection is opened on the fake's own thread, so incoming calls are handled there.
        // The blocking queued call makes ok hold the registration result before it is checked.
        QMetaObject::invokeMethod(logind, [this, &ok] {
            QDBusConnection conn = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
            ok = conn.registerService("org.freedesktop.login1")
                && conn.registerObject("/org/freedesktop/login1", logind, QDBusConnection::ExportAllSlots);
        }, Qt::BlockingQueuedConnection);
        QVERIFY(ok);
    }

    void cleanupTestCase()
    {
        // Deletion is queued to the thread that owns the fake. The daemon is killed only after
        // that thread has stopped.
        logind->deleteLater();
        logindThread.quit();
        logindThread.wait();
        bus.kill();
        bus.waitForFinished();
    }

    void forwardsEveryNotice()
    {
        WorkspaceWatcher watcher;
        QSignalSpy activated(&watcher, &WorkspaceWatcher::workspaceActivated);
        QSignalSpy deactivated(&watcher, &WorkspaceWatcher::workspaceDeactivated);

        sendChange("org.freedesktop.login1.Session", {{"Active", false}});
        QTRY_COMPARE(deactivated.count(), 1);
        QCOMPARE(activated.count(), 0);

        sendChange("org.freedesktop.login1.Session", {{"Active", true}});
        sendChange("org.freedesktop.login1.Session", {{"Active", true}});
        // Two identical notices give two signals, so the watcher does not drop repeats.
        QTRY_COMPARE(activated.count(), 2);
        QCOMPARE(deactivated.count(), 1);
    }

    void ignoresOtherChanges()
    {
        WorkspaceWatcher watcher;
        QSignalSpy activated(&watcher, &WorkspaceWatcher::workspaceActivated);
        QSignalSpy deactivated(&watcher, &WorkspaceWatcher::workspaceDeactivated);
        // Neither this notice nor the next one should produce any signal. Messages from one
        // connection arrive in order, so once the final notice has been counted, both earlier ones
        // have been handled.
        sendChange("org.freedesktop.login1.Session", {{"IdleHint", true}});
        sendChange("org.example.Other", {{"Active", false}});
        sendChange("org.freedesktop.login1.Session", {{"Active", false}}); // marks the end
        QTRY_COMPARE(deactivated.count(), 1);
        QCOMPARE(activated.count(), 0);
    }

    // The deleted watcher must not crash when the notice arrives. The survivor's count proves the
    // notice was actually sent after the deletion.
    void destroyedWatcherHearsNothing()
    {
        auto* watcher = new WorkspaceWatcher;
        delete watcher;
        WorkspaceWatcher survivor; // shows the notice was delivered
        QSignalSpy deactivated(&survivor, &WorkspaceWatcher::workspaceDeactivated);
        sendChange("org.freedesktop.login1.Session", {{"Active", false}});
        QTRY_COMPARE(deactivated.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
