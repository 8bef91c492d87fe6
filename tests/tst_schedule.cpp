#include "helper.h"
#include "longtimer.h"
#include "settings.h"
#include "testsupport.h"
#include "updateservice.h"

#include <QtTest>

using VelHelper::Settings;

// The update-check schedule of the real application object, with the timer's
// clock in the test's hands so waits of days pass at once. Feed checks go to a
// closed port and fail quickly.
class TestSchedule : public QObject
{
    Q_OBJECT

    static qint64 now;

    static int checks() { return VelTest::logText().count("INFO: Checking for updates "); }
    static int resets(int seconds)
    {
        return VelTest::logText().count(QString("INFO: Resetting service timer: %1 \n").arg(seconds));
    }

    // Lets the clock pass `seconds`, then gives the timer time to notice.
    static void pass(qint64 seconds)
    {
        now += seconds * 1000;
        QTest::qWait(60);
    }

    static void save(const QString& interval)
    {
        Settings().setUpdateIntervalFromUser(interval);
        app()->settingsModified();
    }

    static VelHelper::HelperApp* app() { return qobject_cast<VelHelper::HelperApp*>(qApp); }

    // The check started by the clock ends and re-arms the timer.
    static void expectCheckAndReset(int seconds)
    {
        const int before = checks();
        const int resetsBefore = resets(seconds);
        pass(1);
        QTRY_COMPARE(checks(), before + 1);
        QTRY_COMPARE(resets(seconds), resetsBefore + 1);
    }

private slots:
    void initTestCase()
    {
        VelHelper::LongTimer::setClock([] { return now; }, 10);
        qputenv("VELMARION_HELPER_UPDATE_URL", "https://127.0.0.1:1/release.xml");
        qputenv("VELMARION_HELPER_DISABLE_CRASH_REPORTS", "1");
        QVERIFY(app()->Init());
    }

    void firstCheckAfterOneDay()
    {
        QVERIFY(VelTest::logText().contains("INFO: Setting service timer: 86400 \n"));
        pass(86399);
        QCOMPARE(checks(), 0);
        expectCheckAndReset(86400);
        pass(86399);
        QCOMPARE(checks(), 1);
        expectCheckAndReset(86400);
    }

    void thirtyDayWait()
    {
        save("2592000");
        QCOMPARE(resets(2592000), 1);
        const int before = checks();
        pass(2591999);
        QCOMPARE(checks(), before);
        expectCheckAndReset(2592000);
    }

    void unchangedSaveLeavesTimer()
    {
        const QString before = VelTest::logText();
        pass(1000);
        save("2592000");
        QCOMPARE(VelTest::logText(), before);
        // Still counting from the last arming, not from the save.
        pass(2592000 - 1000 - 1);
        QCOMPARE(checks(), before.count("INFO: Checking for updates "));
        expectCheckAndReset(2592000);
    }

    void checksOffAndBack()
    {
        const int before = checks();
        save("-1");
        QCOMPARE(resets(-1), 1);
        save("-1");
        QCOMPARE(resets(-1), 2);
        pass(100 * 86400);
        QCOMPARE(checks(), before);

        // The interval it ran with before checks were off arms it again.
        save("2592000");
        pass(2591999);
        QCOMPARE(checks(), before);
        expectCheckAndReset(2592000);
    }

    void failedCheckOffersEarlierUpdate()
    {
        // As kept by an earlier successful check: a silent update whose
        // download fails, which ends the attempt and re-arms the timer.
        VelHelper::AppcastEnclosure enclosure;
        enclosure.setUrl("https://127.0.0.1:1/Helper-335.zip");
        enclosure.setVersion("335");
        VelHelper::AppcastUpdate update;
        update.setTitle("Helper 335");
        update.setSilentUpdate(true);
        update.addEnclosure(enclosure);
        VelHelper::Config::Instance()->addUpdate(update);

        const int queued = VelTest::logText().count("INFO: Update queued ");
        pass(2592000 - 1);
        expectCheckAndReset(2592000);
        QCOMPARE(VelTest::logText().count("INFO: Update queued "), queued + 1);
        QVERIFY(VelTest::logText().contains("INFO: Automatically accepting update "));
        QVERIFY(VelTest::logText().contains("INFO: Download failed:  "));
        QVERIFY(VelTest::logText().contains("INFO: onClose() "));
        VelHelper::Config::Instance()->clear();
    }
};

qint64 TestSchedule::now = 0;

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    TestSchedule test;
    const int result = QTest::qExec(&test, argc, argv);
    app.UnInit();
    return result;
}

#include "tst_schedule.moc"
