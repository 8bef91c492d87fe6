#include "installerwindow.h"

#include <QAction>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

// The installer's progress window, driven through its slots as the worker
// drives it.
class TestInstallerWindow : public QObject
{
    Q_OBJECT

    static QLabel* statusLabel(InstallerWindow& window)
    {
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (label->pixmap(Qt::ReturnByValue).isNull())
                return label;
        }
        return nullptr;
    }

    static QStringList aboutTexts(InstallerWindow& window)
    {
        QStringList texts;
        // The About box runs modally; it is read and closed from its own loop.
        QTimer::singleShot(0, [&texts, &window] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                for (QLabel* label : dialog->findChildren<QLabel*>())
                    texts << label->text();
            }
            window.findChild<QDialog*>()->close();
        });
        window.findChild<QAction*>()->trigger();
        return texts;
    }

private slots:
    void progressToDone()
    {
        InstallerWindow window(nullptr);
        QVERIFY(window.isVisible());
        QProgressBar* bar = window.findChild<QProgressBar*>();
        QCOMPARE(statusLabel(window)->text(), QString("Installing..."));
        QVERIFY(window.findChildren<QPushButton*>().isEmpty());

        window.debugText("copying");
        window.updateProgress(0, 100);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(statusLabel(window)->text(), QString("copying"));
        window.updateProgress(40, 100);
        QCOMPARE(bar->value(), 40);
        QCOMPARE(statusLabel(window)->text(), QString("Installing..."));

        window.updateProgress(100, 100);
        QVERIFY(!bar->isVisible());
        QVERIFY(!statusLabel(window)->isVisible());
        QPushButton* done = window.findChild<QPushButton*>();
        QVERIFY(done && done->isDefault());
        QTRY_VERIFY(done->isVisible());
        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(!window.isVisible());
    }

    // A failed installation never shows "Done": it says it failed, with the
    // results, whose text is no markup.
    void failureShowsResults()
    {
        InstallerWindow window(nullptr);
        window.updateProgress(40, 100);
        const QString results = "Results ( -1 ): /home/<b>x</b>: No space left on device";
        window.showFailure(results);
        QVERIFY(!window.findChild<QProgressBar*>()->isVisible());
        QLabel* status = statusLabel(window);
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), "Installation failed\n" + results);
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QPushButton* close = window.findChild<QPushButton*>();
        QVERIFY(close && close->isDefault());
        QCOMPARE(close->text(), QString("Close"));
        QCOMPARE(window.findChildren<QPushButton*>().size(), 1);
        QTRY_VERIFY(close->isVisible());
        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(!window.isVisible());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("close");
        QTest::newRow("de") << "de_DE" << "Velmarion Helper installieren" << "Installiert..." << "Fertig"
                            << "Installation fehlgeschlagen" << "Schließen";
        QTest::newRow("fr") << "fr_FR" << "Installation de l'aide Velmarion" << "En cours d'installation..."
                            << "Terminé" << "Échec de l'installation" << "Fermer";
        QTest::newRow("en") << "en_US" << "Install Velmarion Helper" << "Installing..." << "Done"
                            << "Installation failed" << "Close";
    }

    void texts()
    {
        QFETCH(QString, locale);
        QFETCH(QString, title);
        QFETCH(QString, status);
        QFETCH(QString, button);
        QFETCH(QString, failed);
        QFETCH(QString, close);
        QTranslator translator;
        translator.load(QLocale(locale), "installer", "_", ":/translations", ".qm");
        QCoreApplication::installTranslator(&translator);

        InstallerWindow window(nullptr);
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(statusLabel(window)->text(), status);
        const QStringList about = aboutTexts(window);
        QCOMPARE(about.size(), 3);
        QCOMPARE(about.at(1), "<strong>" + title + "</strong>");
        QVERIFY2(about.at(2).contains(">Version 1.1<br>"), qPrintable(about.at(2)));
        window.updateProgress(100, 100);
        QCOMPARE(window.findChild<QPushButton*>()->text(), button);

        InstallerWindow failing(nullptr);
        failing.showFailure("Results ( 1 ): ");
        QCOMPARE(statusLabel(failing)->text(), failed + "\nResults ( 1 ): ");
        QCOMPARE(failing.findChild<QPushButton*>()->text(), close);
        QCoreApplication::removeTranslator(&translator);
    }
};

QTEST_MAIN(TestInstallerWindow)
#include "tst_installerwindow.moc"
