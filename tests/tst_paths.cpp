#include "localfile.h"
#include "osdetection.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using VelHelper::LocalFile;
using VelHelper::OSDetection;

class TestPaths : public QObject
{
    Q_OBJECT

private:
    static QString downloadFolder() { return QDir::tempPath() + "/com.velmarion.helper"; }

private slots:
    void downloadPathIsCreatedAndKept()
    {
        QDir(downloadFolder()).removeRecursively();
        QCOMPARE(LocalFile::getDownloadPath(), downloadFolder());
        QVERIFY(QDir(downloadFolder()).exists());

        QFile marker(downloadFolder() + "/marker");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        QCOMPARE(LocalFile::getDownloadPath(), downloadFolder());
        QVERIFY(marker.exists());
    }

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
        if (name.isNull())
            QVERIFY2(location.isEmpty(), qPrintable(location));
        else
            QCOMPARE(location, downloadFolder() + "/" + name);
    }

    void cachePathIsNotCreated()
    {
        QCOMPARE(LocalFile::getCachePath(), downloadFolder() + "/cache");
        QVERIFY(!QFileInfo::exists(LocalFile::getCachePath()));
    }

    void randomTempPath_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("name");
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
};

QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
