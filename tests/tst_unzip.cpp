/*
 * Tests zLibUnzip by building small archives with ZipWriter and then checking three things: what
 * the extraction puts on disk, the result it returns, and the WARN and ERROR lines a LogCapture
 * records. The destination is the only entry of an outer folder. init gives each test a fresh
 * archive path and an empty destination, and cleanup removes the whole outer folder afterwards, so
 * no test sees another's files. Most tests end by checking that the outer folder still holds only
 * "dest", which is how any entry or link written outside it would show up.
 */
#include "foldertree.h"
#include "logcapture.h"
#include "testsupport.h"
#include "unzip.h"
#include "zipwriter.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

using VelHelper::UnzipResult;
using VelHelper::zLibUnzip;
using VelTest::LogCapture;
using VelTest::ZipWriter;

class TestUnzip : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString zipPath;
    QString outside; // holds only the destination folder
    QString dest;

    // Lists everything in the outer folder, hidden and system entries included, so that a stray
    // file, link or special file written beside the destination is counted; a run that keeps
    // inside returns only "dest".
    QStringList outsideEntries() const
    {
        return QDir(outside).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase() { VelTest::setAgentIdentity(); }

    void init()
    {
        // The old archive is removed so that a test which writes none, such as the "missing" row
        // of notAnArchive, finds no file left by an earlier test.
        zipPath = tmp.filePath("package.zip");
        QFile::remove(zipPath);
        outside = tmp.filePath("outside");
        dest = outside + "/dest";
        // mkpath makes both the outer folder and the destination inside it.
        QVERIFY(QDir().mkpath(dest));
    }

    // Some trees are too deep for QDir and QTemporaryDir.
    void cleanup() { QVERIFY(VelHelper::Platform::removeFolderTree(outside)); }

    void extractsFilesFoldersAndLinks_data()
    {
        QTest::addColumn<QString>("suffix");
        // The destination is passed with and without a trailing slash, and both forms must give
        // the same tree.
        QTest::newRow("no final slash") << "";
        QTest::newRow("final slash") << "/";
    }

    void extractsFilesFoldersAndLinks()
    {
        QFETCH(QString, suffix);
        {
            ZipWriter zip(zipPath);
            zip.addFolder("bin/");
            zip.addFile("bin/run", "#!/bin/sh\n");
            zip.addFile("bin/empty", "");
            zip.addLink("bin/start", "run");
            zip.addLink("top", "bin/run");
            QVERIFY(zip.close());
        }
        // Constructed after the archive is written, so it holds only the extraction's lines.
        const LogCapture log;
        QCOMPARE(zLibUnzip(zipPath, dest + suffix), UnzipResult::Complete);
        QCOMPARE(VelTest::readFile(dest + "/bin/run"), QString("#!/bin/sh\n"));
        QVERIFY(QFileInfo(dest + "/bin/empty").isFile());
        QCOMPARE(QFile::symLinkTarget(dest + "/bin/start"), dest + "/bin/run");
        QCOMPARE(VelTest::readFile(dest + "/top"), QString("#!/bin/sh\n"));
        // The logged index counts entries from one in archive order: bin/ is 1, bin/run 2 and top,
        // the fifth entry, 5.
        QVERIFY(log.matching("DEBUG: Going to extract filename  bin/run  at index  2 ").size() == 1);
        QVERIFY(log.matching("DEBUG: Going to extract symlink  top  at index  5 ").size() == 1);
        QCOMPARE(log.matching("WARN:"), QStringList());
        QCOMPARE(log.matching("ERROR:"), QStringList());
        QCOMPARE(outsideEntries(), QStringList{"dest"});
    }

    // Also names the system cannot take; a long path of short parts is fine.
    void skipsEntriesLeavingTheFolder()
    {
        // 256 bytes is one more than a file name may have, while deepName is 60 parts of "deep/"
        // plus "file", 304 bytes of short parts that must still be extracted.
        const QByteArray longName(256, 'n');
        const QByteArray deepName = QByteArray("deep/").repeated(60) + "file";
        {
            ZipWriter zip(zipPath);
            zip.addFile("../x", "x");
            zip.addFile("/abs", "x");
            zip.addFile("a/../../y", "x");
            zip.addLink("up", "../outside-target");
            zip.addLink("deep", "sub/../../z");
            zip.addLink("root", "/etc");
            // Inside only while the folder keeps its name.
            zip.addLink("back", "../dest/last");
            zip.addFile(longName, "x");
            zip.addFile(deepName, "deep");
            zip.addFile(longName.left(255), "kept");
            zip.addFile("last", "kept");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        // Skipped entries make the result Incomplete even though every other entry is written.
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Incomplete);
        QCOMPARE(log.matching("WARN: Entry outside the destination folder skipped during unzip "),
                 (QStringList{"WARN: Entry outside the destination folder skipped during unzip  ../x ",
                              "WARN: Entry outside the destination folder skipped during unzip  /abs ",
                              "WARN: Entry outside the destination folder skipped during unzip  a/../../y "}));
        // The four refused links are up, deep, root and back.
        QCOMPARE(log.matching("WARN: Symlink target outside the destination folder skipped during unzip ").size(), 4);
        QCOMPARE(log.matching("WARN: Entry name too long skipped during unzip  " + longName + " ").size(), 1);
        QCOMPARE(VelTest::readFile(dest + "/" + longName.left(255)), QString("kept"));
        QCOMPARE(VelTest::readFile(dest + "/" + deepName), QString("deep"));
        QCOMPARE(VelTest::readFile(dest + "/last"), QString("kept"));
        // Only the 255-byte file, the "deep" folder and "last" remain; no skipped link or entry
        // leaves anything behind.
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size(), 3);
        QCOMPARE(outsideEntries(), QStringList{"dest"});
    }

    // Each link as written stays inside; followed through the links on disk
    // "l/m" and "n" would lead out.
    void linkChainWritesNothingOutside()
    {
        {
            ZipWriter zip(zipPath);
            // "l" points to the destination itself, so a path written through "l" lands one level
            // higher than its text says.
            zip.addLink("l", ".");
            zip.addLink("l/m", "..");
            zip.addLink("n", "l/../outside-target");
            zip.addFolder("l/../../w/");
            zip.addFile("m/x", "escaped");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        zLibUnzip(zipPath, dest);
        // Kept because "." stays inside; "l/m" and "n" are refused because, once resolved through
        // "l", their ".." leaves the destination.
        QCOMPARE(QFile::symLinkTarget(dest + "/l"), dest);
        // With "l/m" refused, "m/x" creates an ordinary folder "m" inside the destination.
        QVERIFY(!QFileInfo(dest + "/m").isSymLink());
        QCOMPARE(VelTest::readFile(dest + "/m/x"), QString("escaped"));
        QCOMPARE(log.matching("WARN: Symlink target outside the destination folder skipped during unzip "),
                 (QStringList{"WARN: Symlink target outside the destination folder skipped during unzip  " + dest + "/l/m ",
                              "WARN: Symlink target outside the destination folder skipped during unzip  " + dest + "/n "}));
        QCOMPARE(outsideEntries(), QStringList{"dest"});
    }

    // Past PATH_MAX no path string can follow the links, while the kernel
    // follows them all the same.
    void deepLinksLeadNowhereOutside_data() { VelTest::addDeepEscapeRows(); }

    void deepLinksLeadNowhereOutside()
    {
        QFETCH(QString, deep);
        QVERIFY(VelTest::writeDeepEscapeArchive(zipPath, deep, dest));
        const LogCapture log;
        const UnzipResult result = zLibUnzip(zipPath, dest);
        QCOMPARE(outsideEntries(), QStringList{"dest"});
        QCOMPARE(result, UnzipResult::Incomplete);
        const QStringList refused
            = log.matching("WARN: Symlink target outside the destination folder skipped during unzip ");
        QCOMPARE(refused.size(), 1);
        // The one refused link is the entry whose path ends in "X".
        QVERIFY2(refused.first().endsWith("/X "), qPrintable(refused.first()));
    }

    // Each link leads inside when it is made; a link made later can change
    // that ("a" -> "sub/.." is inside until "sub" becomes a link to ".").
    // Whatever the order, no link that leads out is left.
    void linksLeadingOutThroughLaterLinks_data()
    {
        QTest::addColumn<QByteArrayList>("links"); // "name>target", in archive order
        QTest::addColumn<QStringList>("left");
        // "a" -> "sub/.." is made first and leads to the destination; "sub" -> "." then turns it
        // into a way out, so only "sub" may be left.
        QTest::newRow("outer link first") << QByteArrayList{"a>sub/..", "sub>."} << QStringList{"sub"};
        QTest::newRow("outer link last") << QByteArrayList{"sub>.", "a>sub/.."} << QStringList{"sub"};
        QTest::newRow("chain of three") << QByteArrayList{"l1>l2/..", "l2>l3/..", "l3>."} << QStringList{"l3"};
    }

    void linksLeadingOutThroughLaterLinks()
    {
        QFETCH(QByteArrayList, links);
        QFETCH(QStringList, left);
        {
            ZipWriter zip(zipPath);
            for (const QByteArray& link : links)
                zip.addLink(link.split('>')[0], link.split('>')[1]);
            zip.addFile("x/after", "written inside");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Incomplete);
        QStringList found;
        QDirIterator it(dest, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().isSymLink()) {
                found << path.mid(dest.size() + 1);
                // Every link that is left must resolve, on disk, to a place inside the
                // destination.
                QVERIFY2(QFileInfo(path).canonicalFilePath().startsWith(dest), qPrintable(path));
            }
        }
        found.sort();
        QCOMPARE(found, left);
        QCOMPARE(log.matching("WARN: Symlink target outside the destination folder skipped during unzip ").size(),
                 links.size() - left.size());
        QCOMPARE(outsideEntries(), QStringList{"dest"});
    }

    // Many tools write file entries only.
    void makesFoldersTheArchiveDoesNotList()
    {
        {
            ZipWriter zip(zipPath);
            zip.addFile("a/b/c", "deep");
            zip.addFile("a/d", "shallow");
            // Neither "a", "a/b" nor "e" is listed as a folder, yet the file and the link beneath
            // them must still be written.
            zip.addLink("e/f", "../a/d");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Complete);
        QCOMPARE(VelTest::readFile(dest + "/a/b/c"), QString("deep"));
        QCOMPARE(VelTest::readFile(dest + "/e/f"), QString("shallow"));
        QCOMPARE(log.matching("ERROR:"), QStringList());
    }

    void linkTargetLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << 0 << "ERROR: Failed to extract symlink. Link target is missing. ";
        QTest::newRow("51199") << 51199 << "ERROR: Failed to create symlink. ";
        QTest::newRow("51200") << 51200 << "ERROR: Failed to extract symlink. Link target is too large. ";
    }

    void linkTargetLength()
    {
        QFETCH(int, length);
        QFETCH(QString, error);
        {
            ZipWriter zip(zipPath);
            // "a/" repeated plus one 'a' for an odd length gives a target of exactly the row's
            // length, e.g. 51199 = 25599 * 2 + 1.
            zip.addLink("link", QByteArray("a/").repeated(length / 2) + QByteArray(length % 2, 'a'));
            zip.addFile("after", "x");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Incomplete);
        // Linux refuses link targets longer than a path, so the whole one
        // read still fails at creation; either way the extraction ends.
        QCOMPARE(log.matching("ERROR:"), QStringList{error});
        // "after" comes after the failed link and is never written, because the extraction stops
        // at the first error.
        QVERIFY(!QFileInfo::exists(dest + "/after"));
    }

    void extractingTwice()
    {
        {
            ZipWriter zip(zipPath);
            zip.addFolder("d/");
            zip.addFile("d/f", "new");
            zip.addLink("link", "d/f");
            zip.addFile("through", "overwritten");
            QVERIFY(zip.close());
        }
        // A relative link placed where the archive has the file "through"; writing through it
        // would put "overwritten" into d/f.
        QVERIFY(QFile::link("d/f", dest + "/through"));
        zLibUnzip(zipPath, dest);
        // Opening write-only empties d/f, so its content checked below shows that the second run
        // wrote the regular file again.
        QVERIFY(QFile(dest + "/d/f").open(QIODevice::WriteOnly));
        const LogCapture log;
        // The file behind the link is not the archive's.
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Incomplete);
        QCOMPARE(VelTest::readFile(dest + "/d/f"), QString("new"));
        QCOMPARE(log.matching("WARN:"),
                 (QStringList{"WARN: Symlink already exists during unzip  " + dest + "/link ",
                              "WARN: File already exists during unzip  " + dest + "/through "}));
        // The existing link is left untouched rather than replaced or followed.
        QCOMPARE(QFile::symLinkTarget(dest + "/through"), dest + "/d/f");
    }

    // The first of two link entries of one name stays; a second that names
    // another target is not in place, so the unpack is not whole.
    void linkNamedTwice_data()
    {
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("whole");
        QTest::newRow("other target") << QByteArray("b") << false;
        QTest::newRow("same target") << QByteArray("a") << true;
    }

    void linkNamedTwice()
    {
        QFETCH(QByteArray, second);
        QFETCH(bool, whole);
        {
            ZipWriter zip(zipPath);
            QVERIFY(zip.addLink("l", "a") && zip.addLink("l", second) && zip.addFile("last", "kept") && zip.close());
        }
        const LogCapture log;
        // An identical second link counts as in place, so only a different target makes the result
        // Incomplete; both cases log the duplicate.
        QCOMPARE(zLibUnzip(zipPath, dest), whole ? UnzipResult::Complete : UnzipResult::Incomplete);
        QCOMPARE(QFile::symLinkTarget(dest + "/l"), dest + "/a");
        QCOMPARE(VelTest::readFile(dest + "/last"), QString("kept"));
        QCOMPARE(log.matching("WARN:"), QStringList{"WARN: Symlink already exists during unzip  " + dest + "/l "});
    }

    // Tests run as root, or as root of their own user namespace, which may
    // write any file: this one is on a read-only mount of its own.
    void unwritableFileStaysUnchanged()
    {
        {
            ZipWriter zip(zipPath);
            zip.addFile("f", "new");
            QVERIFY(zip.close());
        }
        QVERIFY(VelTest::writeFile(dest + "/f", "old"));
        const QByteArray file = QFile::encodeName(dest + "/f");
        // Bind-mounting the file onto itself and remounting that bind read-only makes this one
        // file unwritable, even for root.
        QVERIFY2(mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) == 0
                     && mount(nullptr, file.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                 std::strerror(errno));
        const LogCapture log;
        const UnzipResult result = zLibUnzip(zipPath, dest);
        // Unmounted before any comparison so that a failing check cannot leave the mount behind.
        QCOMPARE(umount2(file.constData(), MNT_DETACH), 0);
        QCOMPARE(result, UnzipResult::Incomplete);
        QCOMPARE(log.matching("WARN:"), QStringList{"WARN: File already exists during unzip  " + dest + "/f "});
        QCOMPARE(VelTest::readFile(dest + "/f"), QString("old"));
    }

    // Under the umask, as for any new file; no set-id or sticky bit.
    void executeBitsFromTheArchive_data()
    {
        QTest::addColumn<uint>("archiveMode");
        QTest::addColumn<uint>("mode"); // under umask 027
        // The archive's execute bits are added to 0666 and the umask then applies: 0700 gives 0666
        // | 0100 = 0766, masked by 027 to 0740; 0755 gives 0777, masked to 0750.
        QTest::newRow("not executable") << 0100644u << 0640u;
        QTest::newRow("executable") << 0100755u << 0750u;
        QTest::newRow("owner only") << 0100700u << 0740u;
        QTest::newRow("set-id and sticky") << 0107777u << 0750u;
        QTest::newRow("no Unix mode") << 0u << 0640u;
    }

    void executeBitsFromTheArchive()
    {
        QFETCH(uint, archiveMode);
        QFETCH(uint, mode);
        {
            ZipWriter zip(zipPath);
            QVERIFY(zip.addFile("program", "#!/bin/sh\n", archiveMode) && zip.close());
        }
        // The umask is set only around the call and restored at once, so the expected modes are
        // fixed and other tests keep theirs.
        const mode_t umaskBefore = ::umask(027);
        const UnzipResult result = zLibUnzip(zipPath, dest);
        ::umask(umaskBefore);
        QCOMPARE(result, UnzipResult::Complete);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(dest + "/program").constData(), &st), 0);
        QCOMPARE(uint(st.st_mode & 07777), mode);
    }

    void notAnArchive_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing") << false;
        QTest::newRow("not a zip") << true;
    }

    void notAnArchive()
    {
        QFETCH(bool, exists);
        if (exists)
            QVERIFY(VelTest::writeFile(zipPath, "PK but not really\n"));
        const LogCapture log;
        // Both a missing file and a file that is not a zip give NotAnArchive, with no log line and
        // an empty destination.
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::NotAnArchive);
        QCOMPARE(log.lines(), QStringList());
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // 600 MiB of zeros compress to well under a megabyte.
    void stopsAtTheSizeCap()
    {
        const qint64 mib = 1024 * 1024;
        {
            ZipWriter zip(zipPath);
            zip.addZeros("a", 300 * mib);
            zip.addZeros("b", 300 * mib);
            zip.addFile("c", "more");
            zip.addFile("empty", "");
            zip.addFolder("later/");
            zip.addLink("later/link", "../c");
            QVERIFY(zip.close());
        }
        const LogCapture log;
        QCOMPARE(zLibUnzip(zipPath, dest), UnzipResult::Incomplete);
        // a and b together must stop between 500 MiB and 500 MiB plus 51200 bytes, so b holds only
        // about 200 MiB of its 300.
        const qint64 written = QFileInfo(dest + "/a").size() + QFileInfo(dest + "/b").size();
        QCOMPARE(QFileInfo(dest + "/a").size(), 300 * mib);
        QVERIFY2(written >= 500 * mib && written < 500 * mib + 51200, qPrintable(QString::number(written)));
        // Past the cap, entries with data come out empty or cut short, while the empty file, the
        // folder and the link are still made.
        QCOMPARE(QFileInfo(dest + "/c").size(), 0);
        QVERIFY(QFileInfo(dest + "/empty").isFile());
        QVERIFY(QFileInfo(dest + "/later/link").isSymLink());
        QCOMPARE(log.matching("ERROR:"),
                 QStringList(QVector<QString>(2, "ERROR: Stopped extracting after reaching max size threshold ").toList()));
    }
};

QTEST_GUILESS_MAIN(TestUnzip)
#include "tst_unzip.moc"
