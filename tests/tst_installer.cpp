#include "platformpaths.h"
#include "testsupport.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The installer program run as the self-update starts it, in this test's own
// home, against the real launchctl stand-in: the installed agent then runs
// under the stand-in's supervisor.
class TestInstaller : public QObject
{
    Q_OBJECT

    const QString dataHome = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).value(0);
    const QString installDir = dataHome + "/com.velmarion.helper";
    const QString agentProgram = installDir + "/Velmarion Helper.app/Contents/MacOS/Velmarion Helper";
    const QString plistPath = QDir::cleanPath(dataHome + "/../LaunchAgents/com.velmarion.helper.plist");

    static QString log() { return VelTest::readFile(VelHelper::Platform::userLogsDir() + "/VelmarionHelper.log"); }

    static int count(const QString& text, const QString& what) { return text.count(what); }

    // Running processes of the installed agent program.
    QList<qint64> agentPids() const
    {
        QList<qint64> pids;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            if (QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == agentProgram)
                pids << entry.toLongLong();
        }
        return pids;
    }

    static void startInstaller(QProcess& installer, const QStringList& arguments,
                               const QString& program = VEL_TEST_INSTALLER)
    {
        installer.setProcessChannelMode(QProcess::ForwardedChannels);
        installer.start(program, arguments);
        QVERIFY(installer.waitForStarted());
    }

    static void runSilently(const QString& program = VEL_TEST_INSTALLER)
    {
        QProcess installer;
        startInstaller(installer, {"-s"}, program);
        QVERIFY(installer.waitForFinished(60000));
        QCOMPARE(installer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(installer.exitCode(), 0);
    }

    QByteArray expectedPlist() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
               " <key>Label</key>\n <string>com.velmarion.helper</string>\n"
               " <key>KeepAlive</key>\n <true/>\n <key>RunAtLoad</key>\n <true/>\n"
               " <key>Program</key>\n <string>"
            + agentProgram.toUtf8() + "</string>\n</dict>\n</plist>\n";
    }

private slots:
    // The installer stages in the private temporary folder; look there too.
    void initTestCase()
    {
        QString error;
        QVERIFY2(VelHelper::Platform::setupPrivateTempDir(&error), qPrintable(error));
    }

    void cleanup()
    {
        if (QFile::exists(plistPath))
            QProcess::execute(QFileInfo(agentProgram).path() + "/velmarion-launchctl", {"unload", plistPath});
    }

    void silentInstallThenReplace()
    {
        runSilently();
        QFile plist(plistPath);
        QVERIFY(plist.open(QIODevice::ReadOnly));
        QCOMPARE(plist.readAll(), expectedPlist());
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        const qint64 firstAgent = agentPids().first();
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), 1, 20000);

        const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d: ";
        const QString staging = QDir::tempPath() + "/com.velmarion.helper.installer";
        for (const QString& line :
             {QString("INSTALLER: Create dest dir\\(s\\) $"),
              "INSTALLER: Copied app \\( " + QRegularExpression::escape(staging) + "/\\w{11}/Velmarion Helper\\.app \\) to: "
                  + QRegularExpression::escape(installDir) + " $",
              "INSTALLER: Writing launch agent " + QRegularExpression::escape(plistPath) + " $",
              QString("INSTALLER: Launching agent $"), QString("INSTALLER: Results \\( 0 \\):   $")}) {
            const QRegularExpression form(stamp + line, QRegularExpression::MultilineOption);
            QVERIFY2(form.match(log()).hasMatch(), qPrintable(line + "\n" + log()));
        }
        QVERIFY(QDir(staging).isEmpty());

        // A second run ends the running agent, replaces everything in the
        // install folder and starts the new agent.
        QFile stray(installDir + "/stray");
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.close();
        runSilently();
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "HelperApp version 1.2.1-334 starting"), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(agentPids().size(), 1, 20000);
        QVERIFY(agentPids().first() != firstAgent);
        QVERIFY(!QFile::exists(installDir + "/stray"));
        QCOMPARE(count(log(), "INSTALLER: Results ( 0 ):   "), 2);
    }

    // A load command that cannot run is logged as a failure, never as 0.
    void missingLaunchctlIsNoSuccess()
    {
        QTemporaryDir copy;
        const QString bundle = QDir::cleanPath(QFileInfo(VEL_TEST_INSTALLER).path() + "/../..");
        QCOMPARE(QProcess::execute("/bin/cp", {"-a", bundle, copy.path()}), 0);
        const QString programDir = copy.path() + "/Install Velmarion Helper.app/Contents/MacOS";
        QVERIFY(QFile::remove(programDir + "/velmarion-launchctl"));
        runSilently(programDir + "/Install Velmarion Helper");
        QVERIFY(QFile::exists(agentProgram));
        const QRegularExpression results("INSTALLER: Results \\( -1 \\):  \\S.* $", QRegularExpression::MultilineOption);
        QVERIFY2(results.match(log()).hasMatch(), qPrintable(log().right(300)));
    }

    void firstArgumentChoosesSilentRun_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("silent");
        QTest::newRow("-s") << QStringList{"-s"} << true;
        QTest::newRow("none") << QStringList() << false;
        QTest::newRow("-S") << QStringList{"-S"} << false;
        QTest::newRow("--s") << QStringList{"--s"} << false;
        QTest::newRow("-s second") << QStringList{"-x", "-s"} << false;
    }

    // A silent run quits once installed; an interactive one waits for its window.
    void firstArgumentChoosesSilentRun()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, silent);
        const int results = count(log(), "INSTALLER: Results");
        QProcess installer;
        startInstaller(installer, arguments);
        QTRY_COMPARE_WITH_TIMEOUT(count(log(), "INSTALLER: Results"), results + 1, 60000);
        if (silent) {
            QTRY_COMPARE_WITH_TIMEOUT(installer.state(), QProcess::NotRunning, 10000);
            QCOMPARE(installer.exitCode(), 0);
            return;
        }
        QTest::qWait(500);
        QCOMPARE(installer.state(), QProcess::Running);
        installer.kill();
        installer.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
