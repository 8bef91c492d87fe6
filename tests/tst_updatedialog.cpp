/*
 * Drives UpdateDialog through a whole update against a local HTTPS server that serves a signed
 * package and a package without an installer, both built once in initTestCase. Each test first
 * keeps one update in the Config singleton with keep(), then calls init() and serviceDone() on a
 * fresh dialog, answering the UserNotification prompt from a zero-delay timer. The checks cover
 * the status label, the single button, the progress bar, how often updateDone fires, and the
 * record file named by VELTEST_RECORD, which reads "run\n" once the installer has started. The
 * last two tests exercise TextBrowser fetching release-note images from the same server.
 */
#include "helper.h"
#include "httpsserver.h"
#include "localfile.h"
#include "logcapture.h"
#include "signing.h"
#include "testsupport.h"
#include "updatepackage.h"
#include "textbrowser.h"
#include "updatedialog.h"
#include "updateservice.h"
#include "usernotification.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using VelHelper::AppcastEnclosure;
using VelHelper::AppcastUpdate;
using VelHelper::Config;
using VelTest::HttpsResponse;
using VelTest::HttpsServer;

// The update dialog from the kept update to the started installer: a real
// download from a local HTTPS server, a real signed package, the real stand-ins.
class TestUpdateDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    // One server serves every test; paths registered in initTestCase stay served for the whole
    // run, and later tests add more.
    HttpsServer server;
    // The signed package's bytes; keep() advertises its size for every path, and the tests expect
    // the progress bar's maximum to equal it.
    QByteArray package;
    QByteArray noInstaller;

    // The file lives in the temporary directory, and cleanup() deletes it after each test so the
    // later exists and readFile checks start from nothing.
    QString recordFile() const { return work.filePath("record.txt"); }

    // Keeps one update whose package the server holds at `path`.
    void keep(const QString& path, bool silent, const QByteArray& signature)
    {
        AppcastEnclosure enclosure;
        enclosure.setUrl(server.url(path).toString());
        enclosure.setVersion("335");
        // The advertised size is package.size() even when `path` serves other bytes, as /held.zip
        // does.
        enclosure.setFileSize(package.size());
        enclosure.setSignature(QString::fromLatin1(signature));
        AppcastUpdate update;
        update.setTitle("Helper 335");
        update.setSilentUpdate(silent);
        update.addEnclosure(enclosure);
        // Clearing first leaves exactly one kept update, whatever an earlier test stored.
        Config::Instance()->clear();
        Config::Instance()->addUpdate(update);
    }

    // Answers the prompt that serviceDone() is about to show.
    static void answerPrompt(const QString& button)
    {
        // The timer is queued before serviceDone() runs and fires at the next turn of the event
        // loop, once the prompt is up; it clicks `button` on every visible UserNotification.
        QTimer::singleShot(0, [button] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (qobject_cast<UserNotification*>(window) && window->isVisible())
                    window->findChild<QPushButton*>(button)->click();
            }
        });
    }

    static QString status(UpdateDialog& dialog)
    {
        // Returns the first label wrapped in bold tags with the tags stripped: "<strong>Ready to
        // Install</strong>" loses 8 characters in front and 9 behind, leaving "Ready to Install";
        // with no such label the result is empty.
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->text().startsWith("<strong>"))
                return label->text().mid(8).chopped(9);
        }
        return QString();
    }

    // The dialog is expected to hold one push button, whose text changes with the state (Cancel,
    // Install and Relaunch, Close).
    static QPushButton* button(UpdateDialog& dialog) { return dialog.findChild<QPushButton*>(); }

    static bool anyWindowShown()
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
    }

private slots:
    void initTestCase()
    {
        // Registering the type lets QProcess::ExitStatus travel through queued connections and
        // signal spies.
        qRegisterMetaType<QProcess::ExitStatus>();
        HttpsServer::trustDevelopmentCa();
        QVERIFY(server.start());
        package = VelTest::buildUpdatePackage(work.path(), QStringLiteral(VEL_TEST_RECORDER));
        QVERIFY(!package.isEmpty());
        server.serve("/Helper-335.zip", HttpsResponse{200, package, {}, {}, {}});
        noInstaller = VelTest::buildPackageWithoutInstaller(work.path());
        QVERIFY(!noInstaller.isEmpty());
        server.serve("/no-installer.zip", HttpsResponse{200, noInstaller, {}, {}, {}});
        // Set once for the whole process, so every installer started by any test writes to the
        // same record file.
        qputenv("VELTEST_RECORD", QFile::encodeName(recordFile()));
    }

    void cleanup()
    {
        QFile::remove(recordFile());
    }

    // A silent update runs the installer with "-s" (the record reads "run\n-s\n"), shows no window
    // at all, and does not emit updateDone.
    void silentUpdateNeverShowsAWindow()
    {
        keep("/Helper-335.zip", true, VelTest::signHex(package));
        UpdateDialog dialog;
        dialog.init();
        QSignalSpy done(&dialog, &UpdateDialog::updateDone);
        dialog.serviceDone();
        QTRY_COMPARE(VelTest::readFile(recordFile()), QString("run\n-s\n"));
        QVERIFY(!anyWindowShown());
        QCOMPARE(done.size(), 0);
    }

    void askedUpdateInstalls()
    {
        keep("/Helper-335.zip", false, VelTest::signHex(package));
        UpdateDialog dialog;
        dialog.init();
        QSignalSpy done(&dialog, &UpdateDialog::updateDone);
        answerPrompt("pshYes");
        dialog.serviceDone();
        // The dialog is visible at once, before the download ends.
        QVERIFY(dialog.isVisible());
        QTRY_COMPARE(status(dialog), QString("Ready to Install"));
        QCOMPARE(dialog.findChild<QProgressBar*>()->maximum(), package.size());
        QCOMPARE(button(dialog)->text(), QString("Install and Relaunch"));

        // Clicking Install starts the installer without arguments; the dialog stays open on
        // Installing... with an enabled Close, and updateDone waits for that Close.
        button(dialog)->click();
        QTRY_COMPARE(VelTest::readFile(recordFile()), QString("run\n"));
        QCOMPARE(status(dialog), QString("Installing..."));
        QCOMPARE(button(dialog)->text(), QString("Close"));
        QVERIFY(button(dialog)->isEnabled());
        QCOMPARE(done.size(), 0);
        button(dialog)->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(done.size(), 1);
    }

    // Every failed hand-off ends the attempt: a shown dialog on "Install
    // failed!" until it is closed, a silent one at once.
    void failedHandOffEndsTheAttempt_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("code");
        const QByteArray signedNoInstaller = VelTest::signHex(noInstaller);
        // The first row signs other bytes, so the package fails the signature and the log must
        // carry code -2000; the package without an installer is properly signed and gets further
        // before failing with -1. The silent row's code is never read, because the silent branch
        // returns before the log check.
        QTest::newRow("signature rejected") << "/Helper-335.zip" << VelTest::signHex("other data") << false << -2000;
        QTest::newRow("no installer inside") << "/no-installer.zip" << signedNoInstaller << false << -1;
        QTest::newRow("no installer inside, silent") << "/no-installer.zip" << signedNoInstaller << true << 0;
    }

    void failedHandOffEndsTheAttempt()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, signature);
        QFETCH(bool, silent);
        QFETCH(int, code);
        keep(path, silent, signature);
        UpdateDialog dialog;
        dialog.init();
        QSignalSpy done(&dialog, &UpdateDialog::updateDone);
        VelTest::LogCapture log;
        // A silent attempt ends with updateDone and no window, and nothing is recorded because no
        // installer ran.
        if (silent) {
            dialog.serviceDone();
            QTRY_COMPARE(done.size(), 1);
            QVERIFY(!anyWindowShown());
            QVERIFY(!QFile::exists(recordFile()));
            return;
        }
        answerPrompt("pshYes");
        dialog.serviceDone();
        QTRY_COMPARE(status(dialog), QString("Ready to Install"));
        button(dialog)->click();
        // Not QTRY: the status must already read "Install failed!" when click() returns.
        QCOMPARE(status(dialog), QString("Install failed!"));
        QCOMPARE(button(dialog)->text(), QString("Close"));
        QVERIFY(button(dialog)->isEnabled());
        QVERIFY(log.contains(QString("INFO: Helper 335 update failed - ErrorCode  %1 ").arg(code)));
        QVERIFY(!log.contains("updated successfully"));
        QVERIFY(!QFile::exists(recordFile()));
        QCOMPARE(done.size(), 0);
        button(dialog)->click();
        QCOMPARE(done.size(), 1);
    }

    // A download starts in the Downloading state whatever the dialog showed
    // before, and its bar follows that download alone, also while a download
    // of an attempt closed earlier is still under way.
    void eachDownloadStartsAfresh()
    {
        // The body is three times the advertised size, so this download is still running when the
        // next attempt starts on the same dialog.
        server.serve("/held.zip", HttpsResponse{200, QByteArray(3 * package.size(), 'x'), {}, {}, {}, {}, 1000});
        const QByteArray signature = VelTest::signHex(package);
        UpdateDialog dialog;
        dialog.init();
        QSignalSpy done(&dialog, &UpdateDialog::updateDone);
        keep("/held.zip", false, signature);
        answerPrompt("pshYes");
        dialog.serviceDone();
        // Closing mid-download ends that attempt at once, so updateDone has fired once.
        dialog.close();
        QCOMPARE(done.size(), 1);

        auto expectDownloading = [&] {
            QCOMPARE(status(dialog), QString("Downloading update..."));
            QCOMPARE(button(dialog)->text(), QString("Cancel"));
            QVERIFY(button(dialog)->isEnabled());
            QCOMPARE(dialog.findChild<QProgressBar*>()->maximum(), package.size());
        };
        keep("/Helper-335.zip", false, signature);
        answerPrompt("pshYes");
        dialog.serviceDone();
        // Right after serviceDone() the dialog must be back in Downloading, with the bar sized to
        // the new enclosure rather than the held one.
        expectDownloading();
        // The longer timeout leaves room for the held download still running alongside.
        QTRY_COMPARE_WITH_TIMEOUT(status(dialog), QString("Ready to Install"), 15000);
        QCOMPARE(dialog.findChild<QProgressBar*>()->maximum(), package.size());

        button(dialog)->click();
        QTRY_COMPARE(VelTest::readFile(recordFile()), QString("run\n"));
        QCOMPARE(button(dialog)->text(), QString("Close"));
        // A third attempt after the installer started resets the dialog from Close back to
        // Downloading.
        answerPrompt("pshYes");
        dialog.serviceDone();
        expectDownloading();
        QTRY_COMPARE(status(dialog), QString("Ready to Install"));
        dialog.close();
        // The second attempt, handed to the installer, never emitted updateDone; the first close
        // and this one make the two.
        QCOMPARE(done.size(), 2);
    }

    void endsWithoutInstalling_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("finalStatus");
        // Declining leaves the dialog hidden on Initializing, and the Close branch below is
        // skipped; cancelling with the button or requesting a path the server lacks both end on
        // "Download failed".
        QTest::newRow("declined") << "/Helper-335.zip" << "pshNo" << false << "Initializing";
        QTest::newRow("cancelled") << "/Helper-335.zip" << "pshYes" << true << "Download failed";
        QTest::newRow("not found") << "/missing.zip" << "pshYes" << false << "Download failed";
    }

    void endsWithoutInstalling()
    {
        QFETCH(QString, path);
        QFETCH(QString, answer);
        QFETCH(bool, cancel);
        QFETCH(QString, finalStatus);
        keep(path, false, VelTest::signHex(package));
        UpdateDialog dialog;
        dialog.init();
        QSignalSpy done(&dialog, &UpdateDialog::updateDone);
        answerPrompt(answer);
        dialog.serviceDone();
        if (cancel)
            button(dialog)->click();
        QTRY_COMPARE(status(dialog), finalStatus);
        // Only a dialog that was shown needs its Close pressed to emit updateDone.
        if (dialog.isVisible()) {
            QCOMPARE(button(dialog)->text(), QString("Close"));
            button(dialog)->click();
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(done.size(), 1);
    }

    void releaseNotesImages()
    {
        // One small PNG is served under two paths that end in the same file name.
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QBuffer png;
        png.open(QIODevice::WriteOnly);
        image.save(&png, "PNG");
        server.serve("/a/logo.png", HttpsResponse{200, png.data(), {}, {}, {}});
        server.serve("/b/logo.png", HttpsResponse{200, png.data(), {}, {}, {}});
        // The expected stored file is the download path plus "/cachelogo.png".
        const QString stored = VelHelper::LocalFile::getDownloadPath() + "/cachelogo.png";
        {
            VelHelper::TextBrowser browser;
            browser.show();
            browser.setHtml(QString("<p>New</p><img src=\"%1\"><img src=\"%2\">")
                                .arg(server.url("/a/logo.png").toString(), server.url("/b/logo.png").toString()));
            QTRY_VERIFY(QFile::exists(stored));
            // The wait gives the second image time to make its own request if it were going to;
            // the count then shows one fetch served both.
            QTest::qWait(100);
            QCOMPARE(server.requestCount("/a/logo.png") + server.requestCount("/b/logo.png"), 1);
            // The path from getCachePath() itself must not exist as a file or a directory.
            QVERIFY(!QFileInfo(VelHelper::LocalFile::getCachePath()).exists());
        }
        // Once the browser is destroyed at the end of the block, the stored image is gone.
        QVERIFY(!QFile::exists(stored));
    }

    void releaseNotesOddFiles()
    {
        // Qt reads GIF but cannot write it; a name outside the image suffixes
        // replaces the notes with what was fetched.
        server.serve("/anim.gif", HttpsResponse{200, QByteArray("GIF89a\n"), {}, {}, {}});
        // The body is HTML, and the check below expects it to become the browser's text.
        server.serve("/diagram.svg", HttpsResponse{200, QByteArray("<p>Replaced</p>\n"), {}, {}, {}});
        VelTest::LogCapture log;
        VelHelper::TextBrowser browser;
        browser.show();
        browser.setHtml(QString("<p>Notes</p><img src=\"%1\">").arg(server.url("/anim.gif").toString()));
        // The GIF fetch is expected to log a failed save under the cache path plus the file name.
        QTRY_VERIFY(log.contains("INFO: Unable to save file:  " + VelHelper::LocalFile::getCachePath() + "anim.gif "));
        browser.setHtml(QString("<p>Notes</p><img src=\"%1\">").arg(server.url("/diagram.svg").toString()));
        QTRY_COMPARE(browser.toPlainText().trimmed(), QString("Replaced"));
    }
};

// The agent identity is set before HelperApp is built, and the app lives for the whole test run.
int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    VelHelper::HelperApp app(argc, argv);
    TestUpdateDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updatedialog.moc"
