/*
 * Drives InstallerWindow through its slots (debugText, updateProgress, showFailure) and checks
 * what a user sees: the status label, the progress bar, the one push button, the About box and the
 * failure view. Widgets are found among the window's children by type. The status label is the
 * first label without a pixmap, and the button is the only push button once one exists. Each test
 * builds its own windows; texts installs a row's translator before building them.
 */
#include "installerwindow.h"

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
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
        // Labels are scanned in child order and the first with no pixmap is taken, so an image
        // label is passed over; with none found the result is null.
        for (QLabel* label : window.findChildren<QLabel*>()) {
            if (label->pixmap(Qt::ReturnByValue).isNull())
                return label;
        }
        return nullptr;
    }

    // Used for the failure message of the fit check; an 800-wide, 640-high frame at 0,-20 reads
    // "800x640 at 0,-20".
    static QString toString(const QRect& rect)
    {
        return QString("%1x%2 at %3,%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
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
        // trigger() returns only once the dialog closes, so the timer has to be queued before it.
        // The action used is the first one the window holds.
        window.findChild<QAction*>()->trigger();
        return texts;
    }

private slots:
    void progressToDone()
    {
        InstallerWindow window(nullptr);
        // The constructor shows the window by itself, and no push button exists until the install
        // ends.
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
        // Polled, since the Done button may become visible only after pending events are
        // processed.
        QTRY_VERIFY(done->isVisible());
        // Return reaches the default button, which closes the window.
        QTest::keyClick(&window, Qt::Key_Return);
        QVERIFY(!window.isVisible());
    }

    void failureShowsResults_data()
    {
        QTest::addColumn<QString>("results");
        QTest::newRow("markup") << QString("Results ( -1 ): /home/<b>x</b>: No space left on device");
        // Wider and taller than the screen: a path with no blank to break
        // at, then many lines of a command's error output.
        QStringList lines{"Results ( 1 ): /home/" + QString(600, 'p') + ": No space left on device"};
        // The 80 lines come on top of the unbroken 600-character path, so the text is both taller
        // and wider than an 800x600 screen.
        for (int i = 0; i < 80; ++i)
            lines << "velmarion-launchctl: line " + QString::number(i) + " of its error output";
        QTest::newRow("longer than the screen") << lines.join('\n');
    }

    // A failed installation never shows "Done": it says it failed, with the
    // results, whose text is no markup. On an 800x600 screen the Close
    // button stays in sight, whatever the results' length.
    void failureShowsResults()
    {
        QFETCH(QString, results);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // The fit checks below only mean something at this screen size, so the test requires it
        // rather than adapting to the screen.
        QCOMPARE(screen.size(), QSize(800, 600));
        InstallerWindow window(nullptr);
        // The failure arrives mid-progress and must still hide the bar.
        window.updateProgress(40, 100);
        window.showFailure(results);
        QVERIFY(!window.findChild<QProgressBar*>()->isVisible());
        QLabel* status = statusLabel(window);
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QString("Installation failed"));
        QPlainTextEdit* view = window.findChild<QPlainTextEdit*>();
        QVERIFY(view && view->isVisible() && view->isReadOnly());
        QCOMPARE(view->toPlainText(), results);
        QPushButton* close = window.findChild<QPushButton*>();
        QVERIFY(close && close->isDefault());
        QCOMPARE(close->text(), QString("Close"));
        // Only Close: no Done button is created next to it.
        QCOMPARE(window.findChildren<QPushButton*>().size(), 1);
        QTRY_VERIFY(close->isVisible());
        // Polled because the frame may settle after layout; on failure the frame found is printed.
        QTRY_VERIFY2(screen.contains(window.frameGeometry()), qPrintable(toString(window.frameGeometry())));
        QVERIFY(screen.contains(QRect(close->mapToGlobal(QPoint()), close->size())));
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
        // Looks for installer_<locale>.qm under :/translations, trying shorter locale names as
        // QTranslator::load does. The result is not checked, and the en row expects the same
        // source texts as the other tests.
        translator.load(QLocale(locale), "installer", "_", ":/translations", ".qm");
        // Installed before either window is built, and removed at the end so that the next row
        // starts without it.
        QCoreApplication::installTranslator(&translator);

        InstallerWindow window(nullptr);
        QCOMPARE(window.windowTitle(), title);
        QCOMPARE(statusLabel(window)->text(), status);
        const QStringList about = aboutTexts(window);
        // The About box holds three labels: index 1 holds the bold title, and index 2 holds the
        // version followed by a line break.
        QCOMPARE(about.size(), 3);
        QCOMPARE(about.at(1), "<strong>" + title + "</strong>");
        QVERIFY2(about.at(2).contains(">Version 1.1<br>"), qPrintable(about.at(2)));
        window.updateProgress(100, 100);
        QCOMPARE(window.findChild<QPushButton*>()->text(), button);

        InstallerWindow failing(nullptr);
        // A second window for the failure texts, where a bare results string is enough.
        failing.showFailure("Results ( 1 ): ");
        QCOMPARE(statusLabel(failing)->text(), failed);
        QCOMPARE(failing.findChild<QPushButton*>()->text(), close);
        QCoreApplication::removeTranslator(&translator);
    }
};

// QTEST_MAIN provides the QApplication that these widgets and activeModalWidget need.
QTEST_MAIN(TestInstallerWindow)
#include "tst_installerwindow.moc"
