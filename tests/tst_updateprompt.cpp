/*
 * Checks UserNotification, the update prompt, and UpdateDialog's initial texts in English, German
 * and French under the offscreen platform. keep() stores one update with only a version, a
 * critical flag and a description; answer() runs a prompt modally and presses a button from a
 * zero-delay timer. useLanguage() swaps the single translator and delivers the language change at
 * once, so widgets retranslate before the next check. cleanup() restores English and removes the
 * skipped version, so each test starts from the same settings.
 */
#include "helper.h"
#include "settings.h"
#include "testsupport.h"
#include "updatedialog.h"
#include "updateservice.h"
#include "usernotification.h"

#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTranslator>
#include <QtTest>

using VelHelper::AppcastEnclosure;
using VelHelper::AppcastUpdate;
using VelHelper::Config;
using VelHelper::Settings;

// The update prompt and the update dialog's texts, under the offscreen platform.
class TestUpdatePrompt : public QObject
{
    Q_OBJECT

    QTranslator translator;

    // No URL or size is set; the prompt's texts depend only on the version, the critical flag and
    // the description. The version defaults to "335.0".
    static void keep(bool critical, const QString& description, const QString& version = "335.0")
    {
        AppcastEnclosure enclosure;
        enclosure.setVersion(version);
        AppcastUpdate update;
        update.setCritical(critical);
        update.setDescription(description);
        update.addEnclosure(enclosure);
        Config::Instance()->clear();
        Config::Instance()->addUpdate(update);
    }

    // Q_ASSERT only acts in debug builds; in a release build a missing child comes back as null.
    template <typename T>
    static T* child(QWidget* parent, const char* name)
    {
        T* found = parent->findChild<T*>(name);
        Q_ASSERT(found);
        return found;
    }

    // Runs the prompt modally and presses `button` once it is up.
    static int answer(UserNotification& prompt, const char* button)
    {
        // The timer is parented to the prompt and fires inside exec()'s event loop; the captures
        // by reference stay valid because exec() blocks until the click closes the prompt.
        QTimer::singleShot(0, &prompt, [&] { child<QPushButton>(&prompt, button)->click(); });
        return prompt.exec();
    }

    void useLanguage(const QString& language)
    {
        // Removing first keeps at most one translator installed; an empty language leaves the
        // source English texts.
        qApp->removeTranslator(&translator);
        if (!language.isEmpty()) {
            QVERIFY(translator.load(":/translations/helper_" + language + ".qm"));
            qApp->installTranslator(&translator);
        }
        // Installing or removing a translator posts LanguageChange events; delivering them now
        // retranslates existing widgets before the caller's next comparison.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    }

private slots:
    void cleanup()
    {
        useLanguage(QString());
        // Removing the setting keeps one test's Skip from affecting the next.
        Settings().remove("skippedVersion");
    }

    void prompt_data()
    {
        QTest::addColumn<bool>("critical");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("status");
        // The non-critical row with notes expects the Skip button and the notes browser to show;
        // the critical row with an empty description expects both hidden.
        QTest::newRow("new version") << false << "<p>Faster</p>" << "A new version of Velmarion Helper is available!";
        QTest::newRow("critical, no notes") << true << "" << "An important update of Velmarion Helper is available!";
    }

    void prompt()
    {
        QFETCH(bool, critical);
        QFETCH(QString, description);
        QFETCH(QString, status);
        keep(critical, description);
        UserNotification prompt;
        prompt.updateView();
        QVERIFY(prompt.isVisible());
        QCOMPARE(prompt.windowTitle(), QString("Software Update"));
        QCOMPARE(child<QLabel>(&prompt, "labelText")->text(), status);
        QVERIFY(!child<QLabel>(&prompt, "labelLogo")->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(child<QPushButton>(&prompt, "pshSkip")->isVisible(), !critical);
        QCOMPARE(child<QTextBrowser>(&prompt, "textBrowser")->isVisible(), !description.isEmpty());
        QVERIFY(prompt.width() >= 600);
        QCOMPARE(answer(prompt, "pshYes"), int(QDialog::Accepted));
    }

    void skipStoresVersionAsGiven()
    {
        keep(false, QString());
        UserNotification prompt;
        prompt.updateView();
        // No rejects and stores nothing; Skip also rejects but stores the version exactly as kept,
        // "335.0".
        QCOMPARE(answer(prompt, "pshNo"), int(QDialog::Rejected));
        QVERIFY(!Settings().contains("skippedVersion"));
        QCOMPARE(answer(prompt, "pshSkip"), int(QDialog::Rejected));
        QCOMPARE(Settings().skippedVersion(), QString("335.0"));
    }

    // A check that ends while the prompt is open can empty or replace the
    // kept list; Skip still names the version this prompt shows.
    void skipStoresShownVersion_data()
    {
        QTest::addColumn<QString>("keptMeanwhile");
        QTest::newRow("list emptied") << "";
        QTest::newRow("list replaced") << "336";
    }

    void skipStoresShownVersion()
    {
        QFETCH(QString, keptMeanwhile);
        keep(false, QString());
        UserNotification prompt;
        prompt.updateView();
        // The list is emptied or replaced after updateView(), yet Skip must still store "335.0",
        // the version the prompt shows.
        Config::Instance()->clear();
        if (!keptMeanwhile.isEmpty())
            keep(false, QString(), keptMeanwhile);
        QCOMPARE(answer(prompt, "pshSkip"), int(QDialog::Rejected));
        QCOMPARE(Settings().skippedVersion(), QString("335.0"));
    }

    void promptInGermanAndFrench_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("skip");
        QTest::newRow("de") << "de" << "Software Update" << "Eine neue Version von Velmarion Helper  ist verfügbar!"
                            << "Diese Version überspringen";
        QTest::newRow("fr") << "fr" << "Mise à jour du logiciel" << "Une nouvelle version de Velmarion Helper est disponible!"
                            << "Ignorer cette version";
    }

    void promptInGermanAndFrench()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, status);
        QFETCH(QString, skip);
        keep(false, QString());
        // The prompt exists before the switch, so the Skip text below can only come from
        // retranslation.
        UserNotification prompt;
        // Switching the language while the prompt exists retranslates its form.
        useLanguage(language);
        // Checked before updateView(); the title and status are checked after it.
        QCOMPARE(child<QPushButton>(&prompt, "pshSkip")->text(), skip);
        prompt.updateView();
        QCOMPARE(prompt.windowTitle(), title);
        QCOMPARE(child<QLabel>(&prompt, "labelText")->text(), status);
    }

    void dialogTexts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        // An empty language keeps the source texts, giving the English row.
        QTest::newRow("en") << "" << "Initializing" << "Cancel" << "Software Update";
        QTest::newRow("de") << "de" << "Initialisierung" << "Abbrechen" << "Software Update";
        QTest::newRow("fr") << "fr" << "Initialisation" << "Annuler" << "Mise à jour du logiciel";
    }

    void dialogTexts()
    {
        QFETCH(QString, language);
        QFETCH(QString, status);
        QFETCH(QString, button);
        QFETCH(QString, title);
        // The language is set before the dialog is built, so init() picks up the translated texts.
        useLanguage(language);
        UpdateDialog dialog;
        dialog.init();
        QCOMPARE(dialog.windowTitle(), title);
        const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.begin(), labels.end(),
                            [&](QLabel* l) { return l->text() == "<strong>" + status + "</strong>"; }));
        QCOMPARE(dialog.findChild<QPushButton*>()->text(), button);
        // The dialog's width must be exactly 400, while the prompt only needs at least 600.
        QCOMPARE(dialog.width(), 400);
    }
};

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    TestUpdatePrompt test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updateprompt.moc"
