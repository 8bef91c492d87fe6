#include "helper.h"
#include "longtimer.h"
#include "settings.h"
#include "testsupport.h"
#include "updateservice.h"
#include "usernotification.h"

#include <QPushButton>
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

    // As kept by an earlier successful check; a failed check offers it again.
    static void keepUpdate(bool silent)
    {
        VelHelper::AppcastEnclosure enclosure;
        enclosure.setUrl("https://127.0.0.1:1/Helper-335.zip");
        enclosure.setVersion("335");
        VelHelper::AppcastUpdate update;
        update.setTitle("Helper 335");
        update.setSilentUpdate(silent);
        update.addEnclosure(enclosure);
        VelHelper::Config::Instance()->addUpdate(update);
    }

    void failedCheckOffersEarlierUpdate()
    {
        // A silent update whose download fails, which ends the attempt and
        // re-arms the timer.
        keepUpdate(true);

        const int queued = VelTest::logText().count("INFO: Update queued ");
        pass(2592000 - 1);
        expectCheckAndReset(2592000);
        QCOMPARE(VelTest::logText().count("INFO: Update queued "), queued + 1);
        QVERIFY(VelTest::logText().contains("INFO: Automatically accepting update "));
        QVERIFY(VelTest::logText().contains("INFO: Download failed:  "));
        QVERIFY(VelTest::logText().contains("INFO: onClose() "));
        VelHelper::Config::Instance()->clear();
    }

    // Off screen nobody would see the prompt: the offer counts as declined,
    // and the next check comes one interval later all the same.
    void offScreenOfferIsDeclined()
    {
        app()->setOffScreen(true);
        keepUpdate(false);
        const int interval = Settings().updateInterval();
        const int declined = VelTest::logText().count("INFO: Update not offered: running off screen ");
        for (int attempt = 1; attempt <= 2; ++attempt) {
            pass(interval - 1);
            expectCheckAndReset(interval);
            QCOMPARE(VelTest::logText().count("INFO: Update not offered: running off screen "), declined + attempt);
        }
        app()->setOffScreen(false);
        VelHelper::Config::Instance()->clear();
    }

    // A save while an update is offered leaves the timer alone: no second
    // check, no second prompt. The saved interval counts from the offer's end.
    void saveDuringOfferAppliesAfterIt_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::newRow("new interval") << "45";
        QTest::newRow("checks off") << "-1";
    }

    void saveDuringOfferAppliesAfterIt()
    {
        QFETCH(QString, saved);
        const int interval = Settings().updateInterval();
        keepUpdate(false);
        int prompts = 0;
        int checksDuringOffer = -1;
        // Answers each prompt from outside its modal loop: the first after
        // the save and a long wait, any further one at once.
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, [&] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* prompt = qobject_cast<UserNotification*>(window);
                if (!prompt || !prompt->isVisible() || prompt->property("answered").toBool())
                    continue;
                prompt->setProperty("answered", true);
                QPushButton* later = prompt->findChild<QPushButton*>("pshNo");
                if (++prompts > 1) {
                    later->click();
                    continue;
                }
                QTimer::singleShot(0, prompt, [&, later] {
                    const int before = checks();
                    save(saved);
                    pass(100 * 86400);
                    checksDuringOffer = checks() - before;
                    later->click();
                });
            }
        });
        watcher.start(10);

        const int before = checks();
        const int resetsBefore = resets(saved.toInt());
        pass(interval - 1);
        QCOMPARE(checks(), before);
        pass(1);
        QTRY_COMPARE(checksDuringOffer, 0);
        QCOMPARE(prompts, 1);
        QTRY_COMPARE(resets(saved.toInt()), resetsBefore + 1);
        VelHelper::Config::Instance()->clear();

        if (saved == "-1") {
            pass(100 * 86400);
            QCOMPARE(checks(), before + 1);
            // The interval the timer ran with before counts as a change again.
            save(QString::number(interval));
            pass(interval - 1);
            QCOMPARE(checks(), before + 1);
        } else {
            pass(saved.toInt() - 1);
            QCOMPARE(checks(), before + 1);
        }
        expectCheckAndReset(saved == "-1" ? interval : saved.toInt());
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
