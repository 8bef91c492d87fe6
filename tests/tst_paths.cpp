/*
 * Checks the path helpers. These cover the download folder under the system temp path and the
 * names built inside it from URLs and prefixes, the cache path, the platform tags, and the private
 * file and folder openers that refuse links and other users' entries. The tests that need another
 * user's file or folder skip unless run as root.
 */
#include "localfile.h"
#include "osdetection.h"
#include "platformpaths.h"
#include "privatefile.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using VelHelper::LocalFile;
using VelHelper::OSDetection;

class TestPaths : public QObject
{
    Q_OBJECT

private:
    // Built here independently of the code under test, so the tests compare against a known path.
    static QString downloadFolder() { return QDir::tempPath() + "/com.velmarion.helper"; }

private slots:
    void downloadPathIsCreatedAndKept()
    {
        // Removed first so the first call must create the folder. The second call must keep what
        // is already inside.
        QDir(downloadFolder()).removeRecursively();
        QCOMPARE(LocalFile::getDownloadPath(), downloadFolder());
        QVERIFY(QDir(downloadFolder()).exists());

        QFile marker(downloadFolder() + "/marker");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QCOMPARE(LocalFile::getDownloadPath(), downloadFolder());
        QVERIFY(marker.exists());
    }

    // Each row names what must follow the download folder. A null name expects an empty location,
    // as for a URL ending in a slash, ".", "..", or an empty URL.
    void downloadLocation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name"); // null: no usable location
        QTest::newRow("file name") << "https://host/a/b/update-335.zip" << "update-335.zip";
        QTest::newRow("query stays") << "https://host/get/pkg.zip?v=2&x=y" << "pkg.zip?v=2&x=y";
        QTest::newRow("slash in query") << "https://host/get?f=a/pkg.zip" << "pkg.zip";
        QTest::newRow("dots inside name") << "https://host/..pkg" << "..pkg";
        QTest::newRow("trailing slash") << "https://host/dir/" << QString();
        QTest::newRow("dot") << "https://host/dir/." << QString();
        QTest::newRow("dot dot") << "https://host/dir/.." << QString();
        QTest::newRow("empty") << "" << QString();
    }

    void downloadLocation()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        const QString location = LocalFile::getDownloadLocation(url);
        // QVERIFY2 prints the unexpected location when a row expecting none gets one.
        if (name.isNull())
            QVERIFY2(location.isEmpty(), qPrintable(location));
        else
            QCOMPARE(location, downloadFolder() + "/" + name);
    }

    // Only builds the path: the cache folder must not exist afterwards.
    void cachePathIsNotCreated()
    {
        QCOMPARE(LocalFile::getCachePath(), downloadFolder() + "/cache");
        QVERIFY(!QFileInfo::exists(LocalFile::getCachePath()));
    }

    void randomTempPath_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("name");
        // Eleven X's follow the prefix and a dash. An empty prefix gets no dash, and both "/" and
        // "\\" become "_", so "../..\\x" gives ".._.._x".
        QTest::newRow("version") << "1.2.1.335" << "1.2.1.335-XXXXXXXXXXX";
        QTest::newRow("empty") << "" << "XXXXXXXXXXX";
        QTest::newRow("separators neutralised") << "../..\\x" << ".._.._x-XXXXXXXXXXX";
    }

    void randomTempPath()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, name);
        const QString path = LocalFile::getRandomTempPath(prefix);
        QCOMPARE(path, downloadFolder() + "/" + name);

        // QTemporaryDir fills the trailing X's with random characters and creates the folder,
        // which must sit directly in the download folder.
        QTemporaryDir dir(path);
        QVERIFY(dir.isValid());
        QCOMPARE(QFileInfo(dir.path()).absolutePath(), downloadFolder());
    }

    void platformTags()
    {
        QVERIFY(!OSDetection::getOS().isEmpty());
        QVERIFY(!OSDetection::getArch().isEmpty());
        QCOMPARE(OSDetection::getPlatform(), OSDetection::getOS() + "-" + OSDetection::getArch());
    }

    // Matching is exact: a change of case, a trailing blank, another architecture, a shortened OS
    // name or an empty tag must not match.
    void matchesPlatform_data()
    {
        const QString os = OSDetection::getOS();
        const QString platform = OSDetection::getPlatform();
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("matches");
        QTest::newRow("os") << os << true;
        QTest::newRow("platform") << platform << true;
        QTest::newRow("upper case") << os.toUpper() << false;
        QTest::newRow("trailing blank") << platform + " " << false;
        QTest::newRow("other architecture") << os + "-arm64" << false;
        QTest::newRow("prefix of os") << os.left(os.size() - 1) << false;
        QTest::newRow("Mac") << "Mac" << false;
        QTest::newRow("empty") << "" << false;
    }

    void matchesPlatform()
    {
        QFETCH(QString, tag);
        QFETCH(bool, matches);
        QCOMPARE(OSDetection::matchesPlatform(tag), matches);
    }

    // The log and the settings: made for the user alone, and what an older
    // version or the installer left open to others is closed before use;
    // a link, or another user's file, is neither followed, nor changed.
    void privateFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("truncate");
        QTest::addColumn<QString>("reason"); // empty: opened
        QTest::newRow("missing") << "missing" << false << QString();
        QTest::newRow("readable by others") << "readable" << false << QString();
        QTest::newRow("a link") << "link" << true << "Too many levels of symbolic links";
        QTest::newRow("another user's") << "foreign" << true << "not owned by this user";
    }

    // In Qt's flags 0x6666 is read and write for owner, user, group and others, so the file starts
    // at mode 0666. Refused rows open with O_TRUNC: unchanged content proves the file was never
    // opened, and the unchanged mode proves it was not tightened.
    void privateFile()
    {
        QFETCH(QString, kind);
        QFETCH(bool, truncate);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = dir.filePath("VelmarionHelper.log");
        const QString other = dir.filePath("other");
        QVERIFY(VelTest::writeFile(kind == "link" ? other : path, "before\n"));
        QVERIFY(QFile::setPermissions(kind == "link" ? other : path, QFile::Permissions(0x6666)));
        if (kind == "missing")
            QVERIFY(QFile::remove(path));
        if (kind == "link")
            QVERIFY(QFile::link(other, path));
        if (kind == "foreign" && !VelTest::chownToOtherUser(path))
            QSKIP("only root can give a file to another user");

        QString error;
        const int fd = VelHelper::Platform::openPrivateFile(path, O_WRONLY | (truncate ? O_TRUNC : O_APPEND), &error);
        if (!reason.isEmpty()) {
            QCOMPARE(fd, -1);
            QCOMPARE(error, reason);
            const QString left = kind == "link" ? other : path;
            QCOMPARE(VelTest::readFile(left), QString("before\n"));
            QCOMPARE(VelTest::modeOf(left), 0666);
            return;
        }
        QVERIFY2(fd >= 0, qPrintable(error));
        // An opened file is tightened to 0600. Appending keeps "before", while a missing file is
        // created holding only the new line.
        QCOMPARE(VelTest::modeOf(path), 0600);
        QCOMPARE(::write(fd, "after\n", 6), ssize_t(6));
        ::close(fd);
        QCOMPARE(VelTest::readFile(path), kind == "missing" ? QString("after\n") : QString("before\nafter\n"));
    }

    // The folders of the log, the settings and the crash reports.
    void privateFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason"); // empty: made private
        QTest::newRow("missing, with its parent") << "missing" << QString();
        QTest::newRow("open to others") << "open" << QString();
        QTest::newRow("a link") << "link" << "is not a folder (or is a link)";
        QTest::newRow("another user's") << "foreign" << "is not owned by this user";
    }

    void privateFolder()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir parent;
        const QString other = parent.filePath("other");
        // In the missing row the parent "state" is missing too, so two levels must be created.
        const QString path = kind == "missing" ? parent.filePath("state/Velmarion") : parent.filePath("Velmarion");
        QVERIFY(QDir().mkdir(other));
        // In Qt's flags 0x7755 is mode 0755: owner rwx, and read and execute for group and others.
        QVERIFY(QFile::setPermissions(other, QFile::Permissions(0x7755)));
        if (kind == "open" || kind == "foreign")
            QVERIFY(QFile::rename(other, path));
        if (kind == "link")
            QVERIFY(QFile::link(other, path));
        if (kind == "foreign" && !VelTest::chownToOtherUser(path))
            QSKIP("only root can give a folder to another user");

        QString error;
        const bool made = VelHelper::Platform::makePrivateFolder(path, &error);
        if (!reason.isEmpty()) {
            QVERIFY(!made);
            QCOMPARE(error, path + " " + reason);
            // canonicalFilePath follows a link to "other", so this checks that the refused target
            // keeps mode 0755.
            QCOMPARE(VelTest::modeOf(QFileInfo(path).canonicalFilePath()), 0755);
            return;
        }
        QVERIFY2(made, qPrintable(error));
        // A missing folder is created, and an open one is tightened, to exactly 0700.
        QCOMPARE(VelTest::modeOf(path), 0700);
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
