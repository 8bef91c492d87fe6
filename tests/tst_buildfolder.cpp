#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// The build tree holds the development keys, and its programs the listener's
// private key: the build scripts and configuring refuse a tree that another
// account made or put keys in, before they write anything there.
class TestBuildFolder : public QObject
{
    Q_OBJECT

    const QString root = QDir::cleanPath(VEL_TEST_SOURCE_DIR "/..");

    // The folder `build` with what another account gave it; false where the
    // test may not give anything away (only root may).
    static bool prepare(const QString& build, const QString& foreign)
    {
        if (!QDir().mkpath(build + "/devkeys") || !QFile::setPermissions(build, QFile::Permissions(0x7755)))
            return false;
        if (foreign == "none")
            return true;
        if (foreign == "folder")
            return VelTest::chownToOtherUser(build);
        if (foreign == "devkeys")
            return VelTest::chownToOtherUser(build + "/devkeys");
        const QString key = build + "/devkeys/signing-public.pem";
        return VelTest::writeFile(key, "theirs\n") && VelTest::chownToOtherUser(key);
    }

private slots:
    void foreignTreeRefused_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("foreign"); // what another account owns
        QTest::addColumn<QString>("reason");  // empty: the tree is taken, and made private
        QTest::newRow("build.sh, own folder left open") << "tools/build.sh" << "none" << QString();
        QTest::newRow("build.sh, another's folder") << "tools/build.sh" << "folder" << "it belongs to another account";
        QTest::newRow("build.sh, another's devkeys")
            << "tools/build.sh" << "devkeys" << "devkeys belongs to another account";
        QTest::newRow("build.sh, another's key")
            << "tools/build.sh" << "key" << "devkeys holds files of another account";
        QTest::newRow("test-sanitized.sh, another's folder")
            << "tools/test-sanitized.sh" << "folder" << "it belongs to another account";
        QTest::newRow("configuring, another's folder") << "cmake" << "folder" << "it belongs to another account";
        QTest::newRow("configuring, another's devkeys")
            << "cmake" << "devkeys" << "devkeys belongs to another account";
    }

    void foreignTreeRefused()
    {
        QFETCH(QString, command);
        QFETCH(QString, foreign);
        QFETCH(QString, reason);
        QTemporaryDir parent;
        const QString build = parent.filePath("build");
        if (!prepare(build, foreign))
            QSKIP("only root can give a folder to another user");

        // The scripts meet a cmake that only notes that it ran: they must
        // refuse before they configure.
        const QString stubs = parent.filePath("stubs");
        const QString ran = parent.filePath("cmake-ran");
        QVERIFY(QDir().mkpath(stubs));
        for (const QString& tool : {"cmake", "ctest"}) {
            QVERIFY(VelTest::writeFile(stubs + "/" + tool, "#!/bin/sh\ntouch '" + ran.toUtf8() + "'\n"));
            QVERIFY(QFile::setPermissions(stubs + "/" + tool, QFile::Permissions(0x7700)));
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VELMARION_BUILD_DIR", build);
        environment.insert("VELMARION_SANITIZE_BUILD_DIR", build);
        const QStringList arguments = command == "cmake" ? QStringList{"-S", root, "-B", build}
                                                         : QStringList{root + "/" + command};
        if (command != "cmake")
            environment.insert("PATH", stubs + ":" + environment.value("PATH"));
        QByteArray error;
        const int exitCode = VelTest::runProgram(command == "cmake" ? "cmake" : "bash", arguments, &error, environment);

        if (reason.isEmpty()) {
            QCOMPARE(exitCode, 0);
            QVERIFY(QFile::exists(ran));
            QCOMPARE(VelTest::modeOf(build), 0700);
            QCOMPARE(VelTest::modeOf(build + "/devkeys"), 0700);
            return;
        }
        QVERIFY(exitCode != 0);
        const QString line = "Refusing the build folder " + build + ": " + reason;
        if (command == "cmake") {
            QVERIFY2(QString::fromUtf8(error).simplified().contains(line), error.constData());
            QVERIFY(!QFile::exists(build + "/devkeys/signing-private.pem"));
            return;
        }
        QCOMPARE(QString::fromUtf8(error), line + "\n");
        QVERIFY(!QFile::exists(ran));
        QCOMPARE(QDir(build).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"devkeys"});
    }
};

QTEST_GUILESS_MAIN(TestBuildFolder)
#include "tst_buildfolder.moc"
