/*
 * Tests the update hand-off end to end. Each test writes a package into the download location
 * under the enclosure's file name, runs a Commander on an appcast update built for it, and then
 * checks several results: the updateExit signal, whether the package is gone, which folders named
 * 335-* appeared, and what the log and the recorder wrote. initTestCase builds the three packages
 * once and points VELTEST_RECORD at record.txt. cleanup deletes that file after every row, so each
 * row reads only the record of its own run.
 */
#include "appcast.h"
#include "commander.h"
#include "localfile.h"
#include "logcapture.h"
#include "programenvironment.h"
#include "signing.h"
#include "testsupport.h"
#include "updatepackage.h"
#include "zipwriter.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using VelHelper::AppcastEnclosure;
using VelHelper::AppcastUpdate;
using VelHelper::Commander;

// The installer hand-off end to end: a real signed update package holding an
// installer bundle, unpacked by the real velmarion-ditto and started by the
// real velmarion-open. The bundle's program records how it was started.
class TestHandoff : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QByteArray package;
    QByteArray noInstaller;
    QByteArray deepTree;

    QString recordFile() const { return work.filePath("record.txt"); }

    // Builds an update with a single enclosure whose URL ends in fileName. The tests first put the
    // package into the download location under that same file name.
    static AppcastUpdate update(const QString& fileName, const QByteArray& signature, bool silent)
    {
        AppcastEnclosure enclosure;
        enclosure.setUrl("https://updates.example/releases/" + fileName);
        enclosure.setVersion("335");
        enclosure.setSignature(QString::fromLatin1(signature));
        AppcastUpdate result;
        result.setTitle("Helper 335");
        result.setSilentUpdate(silent);
        result.addEnclosure(enclosure);
        return result;
    }

    static QString placePackage(const QString& fileName, const QByteArray& data)
    {
        const QString path = VelHelper::LocalFile::getDownloadLocation(fileName);
        // When the write fails this returns an empty path. QFile::exists on that path is then
        // false, which is also how notUnpacked marks a package it did not place.
        return VelTest::writeFile(path, data) ? path : QString();
    }

    static QStringList unpackedFolders()
    {
        // Each unpacked package shows up as a folder named 335-* in the download path. The tests
        // compare this list before and after a run to find the one folder that the run added.
        return QDir(VelHelper::LocalFile::getDownloadPath()).entryList({"335-*"}, QDir::Dirs);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QProcess::ExitStatus>();
        package = VelTest::buildUpdatePackage(work.path(), QStringLiteral(VEL_TEST_RECORDER));
        QVERIFY(!package.isEmpty());
        noInstaller = VelTest::buildPackageWithoutInstaller(work.path());
        QVERIFY(!noInstaller.isEmpty());
        QVERIFY(VelTest::writeDeepArchive(work.filePath("deep.zip")));
        deepTree = VelTest::readBytes(work.filePath("deep.zip"));
        // The recorder program inside the installer bundle writes how it was started to this file.
        // cleanup and installerNotStarted rely on that file's path.
        qputenv("VELTEST_RECORD", QFile::encodeName(recordFile()));
        // What the agent sets for itself alone reaches no installer, which
        // would start the next agent with it: the installer writes where the
        // variable said before.
        VelHelper::setAgentOnlyVariable("VELTEST_RECORD", QFile::encodeName(work.filePath("agent-only.txt")));
    }

    void cleanup()
    {
        QFile::remove(recordFile());
    }

    void startsInstaller_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("recorded");
        // The recorder writes "run" and then each argument on its own line. A silent update
        // therefore adds a -s line, and an asking one adds nothing.
        QTest::newRow("silent") << true << "run\n-s\n";
        QTest::newRow("asking") << false << "run\n";
    }

    void startsInstaller()
    {
        QFETCH(bool, silent);
        QFETCH(QString, recorded);
        const QString path = placePackage("Helper-335.zip", package);
        const QStringList before = unpackedFolders();
        VelTest::LogCapture log;
        Commander commander;
        QSignalSpy exits(&commander, &Commander::updateExit);

        // The signature covers exactly the placed bytes, so verification passes. run returns true
        // and emits updateExit once, with code 0.
        QVERIFY(commander.run(update("Helper-335.zip", VelTest::signHex(package), silent)));
        QCOMPARE(exits.size(), 1);
        QCOMPARE(exits[0][0].toInt(), 0);
        QVERIFY(!QFile::exists(path));
        // QTRY because the record may appear only after run has returned.
        QTRY_COMPARE(VelTest::readFile(recordFile()), recorded);
        QStringList added = unpackedFolders();
        for (const QString& folder : before)
            added.removeOne(folder);
        QCOMPARE(added.size(), 1);
        const QString installer = VelHelper::LocalFile::getDownloadPath() + "/" + added[0] + "/Install Velmarion Helper.app";
        // The logged open names the bundle inside the single new folder. A silent run adds "-s "
        // after --args.
        QVERIFY(log.contains("DEBUG: open: " + installer + " --args " + (silent ? "-s " : "")));
        QVERIFY(log.contains("DEBUG: open finished 0 0 "));
    }

    // Nothing to start, or nothing to trust: the hand-off fails, deletes the
    // package, says why (an unpacking or open that failed in the command's
    // own words) and leaves no folder behind, also one deeper than PATH_MAX.
    void installerNotStarted_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("signedData");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("logged");
        QTest::addColumn<QString>("reason");
        QByteArray tampered = package;
        // Flipping the lowest bit of the middle byte while signing the untouched package makes
        // verification fail. That gives code -2000 and an empty reason.
        tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
        const QByteArray noArchive("signed, but no archive\n");
        QTest::newRow("tampered") << tampered << package << -2000 << "ERROR: Signature verification failed! " << "";
        QTest::newRow("not a zip archive") << noArchive << noArchive << -1
                                           << "ERROR: Unpacking the update failed: exit code 1: "
                                           << "not a readable zip archive";
        QTest::newRow("no installer inside") << noInstaller << noInstaller << -1 << "ERROR: open failed! exit code 1: "
                                             << "not an application bundle";
        QTest::newRow("deep tree, no installer") << deepTree << deepTree << -1 << "ERROR: open failed! exit code 1: "
                                                 << "not an application bundle";
    }

    void installerNotStarted()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, signedData);
        QFETCH(int, code);
        QFETCH(QString, logged);
        QFETCH(QString, reason);
        const QString path = placePackage("Helper-335.zip", data);
        const QStringList before = unpackedFolders();
        VelTest::LogCapture log;
        Commander commander;
        QSignalSpy exits(&commander, &Commander::updateExit);

        QVERIFY(!commander.run(update("Helper-335.zip", VelTest::signHex(signedData), true)));
        QCOMPARE(exits.size(), 1);
        // The expected codes are -2000 for a bad signature and -1 when unpacking or open fails.
        QCOMPARE(exits[0][0].toInt(), code);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(unpackedFolders(), before);
        const QStringList failures = log.matching(logged);
        QCOMPARE(failures.size(), 1);
        // Each failure line ends in the command's message plus a space, for example "...exit code
        // 1: not a readable zip archive ".
        QVERIFY2(failures[0].endsWith(reason + " "), qPrintable(failures[0]));
        // Gives any installer that was started 200 ms to write its record before the check that
        // none did.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(recordFile()));
    }

    void notUnpacked_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("placed");
        // A .ZIP suffix is not unpacked. run returns false, no updateExit is emitted, and the
        // package stays where it was placed.
        QTest::newRow("upper-case suffix") << "Helper-335.ZIP" << true;
        QTest::newRow("no package") << "Helper-335.zip" << false;
    }

    void notUnpacked()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, placed);
        // Removes a package an earlier row left under this name, so the "no package" row really
        // finds none.
        QFile::remove(VelHelper::LocalFile::getDownloadLocation(fileName));
        const QString path = placed ? placePackage(fileName, package) : QString();
        const QStringList before = unpackedFolders();
        Commander commander;
        QSignalSpy exits(&commander, &Commander::updateExit);

        QVERIFY(!commander.run(update(fileName, VelTest::signHex(package), true)));
        // Unlike installerNotStarted, these runs emit no updateExit at all.
        QCOMPARE(exits.size(), 0);
        QCOMPARE(QFile::exists(path), placed);
        QCOMPARE(unpackedFolders(), before);
    }
};

int main(int argc, char** argv)
{
    // The identity is set before QCoreApplication exists, and agent resources are loaded only
    // after it.
    VelTest::setAgentIdentity();
    QCoreApplication app(argc, argv);
    VelTest::initAgentResources();
    TestHandoff test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_handoff.moc"
