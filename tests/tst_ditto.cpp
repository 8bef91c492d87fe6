#include "foldertree.h"
#include "logcapture.h"
#include "testsupport.h"
#include "zipwriter.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using VelTest::ZipWriter;

// The ditto stand-in as the installer hand-off runs it: its exit code alone
// tells the hand-off whether the whole archive was unpacked.
class TestDitto : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

    struct Outcome
    {
        int exitCode = -1;
        QByteArray errorOutput;
    };

    // With `diskBytes`, the folder is a file system of that size of its own,
    // in a mount namespace that goes when the stand-in ends.
    static Outcome unpack(const QString& archive, const QString& folder, int diskBytes)
    {
        QString program = VEL_TEST_DITTO;
        QStringList arguments{"-x", "-k", archive, folder};
        if (diskBytes > 0) {
            arguments = QStringList{"--user", "--map-root-user", "--mount", "sh", "-c",
                                    "mount -t tmpfs -o size=\"$0\" tmpfs \"$1\" && shift && exec \"$@\"",
                                    QString::number(diskBytes), folder, program}
                + arguments;
            program = "unshare";
        }
        QProcess process;
        process.start(program, arguments);
        Outcome outcome;
        // A time-out after 20 seconds or a crash leaves exitCode at -1; the error output is read
        // in either case.
        if (process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit)
            outcome.exitCode = process.exitCode();
        outcome.errorOutput = process.readAllStandardError();
        return outcome;
    }

private slots:
    void exitCode_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("diskBytes"); // 0: the test's own disk
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error"); // the log's line on what failed
        QTest::newRow("folders listed") << "listed" << 0 << 0 << QString();
        QTest::newRow("file entries only") << "filesOnly" << 0 << 0 << QString();
        QTest::newRow("disk full") << "large" << 64 * 1024 << 1 << "ERROR: Failed to write while extracting  big ";
        QTest::newRow("entry leading out") << "leavesFolder" << 0 << 1
                                          << "WARN: Entry outside the destination folder skipped during unzip  ../x ";
        QTest::newRow("not an archive") << "notZip" << 0 << 1 << QString();
    }

    void exitCode()
    {
        QFETCH(QString, kind);
        QFETCH(int, diskBytes);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        const QString archive = work.filePath(kind + ".zip");
        if (kind == "notZip") {
            QVERIFY(VelTest::writeFile(archive, "PK but not really\n"));
        } else {
            ZipWriter zip(archive);
            if (kind == "listed")
                QVERIFY(zip.addFolder("Install.app/") && zip.addFolder("Install.app/Contents/"));
            if (kind == "listed" || kind == "filesOnly")
                QVERIFY(zip.addFile("Install.app/Contents/Info.plist", "plist\n"));
            if (kind == "large")
                QVERIFY(zip.addZeros("big", 1024 * 1024));
            if (kind == "leavesFolder")
                QVERIFY(zip.addFile("../x", "x"));
            QVERIFY(zip.addFile("last", "kept\n") && zip.close());
        }
        const QString folder = work.filePath(kind);
        QVERIFY(QDir().mkdir(folder));

        const VelTest::LogCapture log;
        const Outcome outcome = unpack(archive, folder, diskBytes);
        QCOMPARE(outcome.exitCode, exitCode);
        // A run that succeeds writes nothing to standard error, and one that fails writes
        // something there.
        QCOMPARE(outcome.errorOutput.isEmpty(), exitCode == 0);
        if (!error.isEmpty())
            QVERIFY2(log.contains(error), qPrintable(log.lines().join('\n')));
        if (kind == "listed" || kind == "filesOnly")
            QCOMPARE(VelTest::readFile(folder + "/Install.app/Contents/Info.plist"), QString("plist\n"));
        // `last` is only checked when the folder is on the test's own disk, because a tmpfs takes
        // what was unpacked with it. The notZip file has no entries at all.
        if (diskBytes == 0 && kind != "notZip")
            QCOMPARE(VelTest::readFile(folder + "/last"), QString("kept\n"));
    }

    // The agent's rule holds here too: past PATH_MAX, where no path string
    // can follow the links, nothing lands outside the folder.
    void deepLinksLeadNowhereOutside_data() { VelTest::addDeepEscapeRows(); }

    void deepLinksLeadNowhereOutside()
    {
        QFETCH(QString, deep);
        const QTemporaryDir outside;
        const QString folder = outside.filePath("folder");
        QVERIFY(QDir().mkdir(folder));
        const QString archive = work.filePath("deep.zip");
        QVERIFY(VelTest::writeDeepEscapeArchive(archive, deep, folder));
        const int exitCode = unpack(archive, folder, 0).exitCode;
        // Only the folder itself may sit in `outside`; System and Hidden make links and dot files
        // count too.
        QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"folder"});
        QCOMPARE(exitCode, 1);
        QVERIFY(VelHelper::Platform::removeFolderTree(folder));
    }

    // Archives of the tools people use: an entry that cannot be extracted as
    // the archive has it fails the run and leaves no file of raw bytes.
    void toolArchives_data()
    {
        // The shared rows give archives whose entry data.txt cannot be extracted as stored, each
        // with the reason it expects. The row added here has an empty reason and must unpack.
        VelTest::addUndecodableArchiveRows();
        QTest::newRow("Info-ZIP Zip64 with a link") << "zip-fz" << QString();
    }

    void toolArchives()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString archive = work.filePath(kind + ".zip");
        const VelTest::ToolArchive made = VelTest::makeToolArchive(kind, archive);
        if (made == VelTest::ToolArchive::ToolMissing)
            QSKIP("the tool that makes this archive is not installed");
        QVERIFY(made == VelTest::ToolArchive::Made);
        const QString folder = work.filePath(kind);

        const VelTest::LogCapture log;
        QCOMPARE(unpack(archive, folder, 0).exitCode, reason.isEmpty() ? 0 : 1);
        if (reason.isEmpty()) {
            QCOMPARE(VelTest::readFile(folder + "/cur/helper"), QString("#!/bin/sh\necho helper\n"));
            QCOMPARE(QFileInfo(folder + "/data.txt").size(), 9490);
        } else {
            const QStringList failed = log.matching("ERROR: Failed to extract  data.txt  at index ");
            // Of the lines logged for data.txt, exactly one must carry the row's reason.
            QCOMPARE(failed.filter("reason: " + reason + " ").size(), 1);
            QVERIFY(!QFileInfo::exists(folder + "/data.txt"));
        }
    }
};

QTEST_GUILESS_MAIN(TestDitto)
#include "tst_ditto.moc"
