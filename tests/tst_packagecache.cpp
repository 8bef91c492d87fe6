/*
 * Exercises the package cache against real folders under the system temp path. Before each test,
 * init empties the application folder and makes a fresh cache. The test then builds numbered
 * checksum folders holding signed or tampered packages and checks what the cache does with them:
 * which folder a lookup reports as hit or miss, which folders it passes over, whether unpack swaps
 * a tree in whole or not at all, and which folders cleanup and trim keep. A package verifies only
 * when its bytes match the signature made in initTestCase. Helper processes started by startHolder
 * keep a folder in use while the code runs, and are killed afterwards.
 */
#include "foldertree.h"
#include "helper.h"
#include "logcapture.h"
#include "packagecache.h"
#include "signing.h"
#include "testsupport.h"
#include "zipwriter.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/time.h>

using VelHelper::HelperApp;
using VelHelper::PackageCache;
using VelHelper::PackageLookup;
using VelTest::LogCapture;

namespace {

// The signature made in initTestCase is over these bytes, so any folder holding goodPackage
// verifies for the default lookup.
const QByteArray goodPackage = "signed package\n";
// Differs from goodPackage, so a folder holding these bytes fails verification under the default
// signature and is passed over.
const QByteArray badPackage = "tampered package\n";

// Makes the parent folders first, so a test can write into a nested package folder in one call. A
// failing QVERIFY here returns from this helper only: the calling test keeps running, though it is
// already marked failed.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QVERIFY(VelTest::writeFile(path, data));
}

// Sets both access and modification time to whole hours before now. For example, hours = 3 gives a
// time 10800 seconds ago. The cleanup tests give checksum_1 one hour and checksum_4 four, so
// checksum_1 counts as the newest.
void setAge(const QString& path, int hours)
{
    const timeval when = {time(nullptr) - hours * 3600, 0};
    const timeval times[2] = {when, when};
    QCOMPARE(utimes(QFile::encodeName(path).constData(), times), 0);
}

// Lists hidden and system entries as well, sorted by name, so the comparisons also see the
// ".unpacked" marker, ".staging-" or ".replaced-" leftovers, and links.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestPackageCache : public QObject
{
    Q_OBJECT

    QString signature;
    QString appFolder; // of the application "App"
    // Programs of the agent's tasks, as the cache is told them.
    QStringList taskPrograms;
    // Recreated by init before every test, so no lookup state carries over from one test to the
    // next.
    std::unique_ptr<PackageCache> cache;

    // Task 7 shows in logged lines as "( 7 )", which the log checks match. This call leaves out
    // the running-download and transfer arguments that some tests pass explicitly.
    PackageLookup lookup(const QString& md5 = "abc") { return cache->lookup(7, "App", md5, "pkg.zip", signature); }

    // appFolder ends with a slash, so packageIn("checksum_abc_1") is appFolder +
    // "checksum_abc_1/pkg.zip".
    QString packageIn(const QString& folder) const { return appFolder + folder + "/pkg.zip"; }

    // Starts `program` with the arguments, where a leading "$F" stands for
    // `folder`, which the environment names F too, and waits until it says it
    // is ready: it then uses the folder as it will until it is killed.
    static bool startHolder(QProcess& holder, const QString& program, QStringList arguments, const QString& folder)
    {
        // Starts from the system environment so the child still finds its tools, then adds F so
        // shell text can expand "$F" itself.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("F", folder);
        holder.setProcessEnvironment(environment);
        // Only a word beginning with "$F/" is rewritten. mid(2) keeps the slash, so "$F/sh"
        // becomes folder + "/sh". A "$F" inside shell text is left for the shell to expand from
        // the environment.
        const auto inFolder = [&folder](const QString& word) {
            return word.startsWith("$F/") ? folder + word.mid(2) : word;
        };
        for (QString& argument : arguments)
            argument = inFolder(argument);
        holder.start(inFolder(program), arguments);
        if (!holder.waitForStarted())
            return false;
        QByteArray said;
        // Output can arrive in pieces, so it is gathered until "ready" appears. The loop stops
        // early if 20 seconds pass with nothing to read or the process ends, and the function then
        // reports failure.
        while (!said.contains("ready") && holder.waitForReadyRead(20000))
            said += holder.readAllStandardOutput();
        return said.contains("ready");
    }

private slots:
    // Signs goodPackage once as hex for all tests. appFolder is the application folder under the
    // default base, the system temp path, with a trailing slash.
    void initTestCase()
    {
        VelTest::setAgentIdentity();
        VelTest::initAgentResources();
        signature = QString::fromLatin1(VelTest::signHex(goodPackage));
        appFolder = QDir::tempPath() + "/VelmarionHelper_App/";
    }

    void init()
    {
        QVERIFY(VelHelper::Platform::removeFolderTree(appFolder));
        taskPrograms.clear();
        // The lambda captures this, so the cache reads taskPrograms as it is when called, not a
        // copy made here.
        cache.reset(new PackageCache([this] { return taskPrograms; }));
    }

    // A miss already creates checksum_abc. Writing the signed bytes into it turns the next lookup
    // into a hit on the same path.
    void missThenHit()
    {
        const PackageLookup first = lookup();
        QCOMPARE(first.outcome, PackageLookup::Miss);
        QCOMPARE(first.packagePath, packageIn("checksum_abc"));
        QVERIFY(QFileInfo(appFolder + "checksum_abc").isDir());
        writeFile(first.packagePath, goodPackage);
        const PackageLookup second = lookup();
        QCOMPARE(second.outcome, PackageLookup::Hit);
        QCOMPARE(second.packagePath, first.packagePath);
    }

    // Each row gives the folders present and the folder the miss must create. The "another md5's
    // number" row leaves checksum_abc_1 free yet expects checksum_abc_6. The "10 before 2" row
    // lists folders whose text order differs from their numeric order.
    void newFolderBesideFailedOnes_data()
    {
        QTest::addColumn<QStringList>("failing"); // folders holding a package that fails
        QTest::addColumn<QStringList>("empty");   // folders without a package
        QTest::addColumn<QString>("chosen");
        QTest::newRow("first failure") << QStringList{"checksum_abc"} << QStringList() << "checksum_abc_1";
        QTest::newRow("second failure") << QStringList{"checksum_abc", "checksum_abc_1"} << QStringList()
                                        << "checksum_abc_2";
        QTest::newRow("another md5's number") << QStringList{"checksum_abc"} << QStringList{"checksum_aaa_5"}
                                              << "checksum_abc_6";
        QTest::newRow("10 before 2") << QStringList{"checksum_abc", "checksum_abc_10", "checksum_abc_2"}
                                     << QStringList() << "checksum_abc_1";
    }

    // Failing folders get the tampered bytes and empty folders are made bare. In every row the
    // lookup must warn that it will not reuse a previous folder.
    void newFolderBesideFailedOnes()
    {
        QFETCH(QStringList, failing);
        QFETCH(QStringList, empty);
        QFETCH(QString, chosen);
        for (const QString& folder : failing)
            writeFile(packageIn(folder), badPackage);
        for (const QString& folder : empty)
            QVERIFY(QDir().mkpath(appFolder + folder));
        const LogCapture log;
        const PackageLookup result = lookup();
        QCOMPARE(result.outcome, PackageLookup::Miss);
        QCOMPARE(result.packagePath, packageIn(chosen));
        QVERIFY(QFileInfo(appFolder + chosen).isDir());
        QVERIFY(!log.matching("WARN: ( 7 ) Cannot use previous app dir, going to make a new folder ").isEmpty());
    }

    // Two folders hold good packages. The hit is checksum_abc_10 because, compared as text, it
    // sorts before checksum_abc_2. checksum_abc sorts earlier still but fails verification.
    void firstGoodPackageInNameOrder()
    {
        writeFile(packageIn("checksum_abc"), badPackage);
        writeFile(packageIn("checksum_abc_2"), goodPackage);
        writeFile(packageIn("checksum_abc_10"), goodPackage);
        const PackageLookup result = lookup();
        QCOMPARE(result.outcome, PackageLookup::Hit);
        QCOMPARE(result.packagePath, packageIn("checksum_abc_10"));
    }

    // A launch while the package's download runs waits for that folder;
    // the folders passed over are named for the downloader to forget.
    void folderOfARunningDownloadIsShared()
    {
        // The first lookup rejects checksum_abc and creates checksum_abc_1.
        writeFile(packageIn("checksum_abc"), badPackage);
        const PackageLookup first = lookup();
        QCOMPARE(first.packagePath, packageIn("checksum_abc_1"));
        QCOMPARE(first.rejected, QStringList{packageIn("checksum_abc")});
        // The last argument names the folder a running download uses. The lookup answers with that
        // same folder as a miss instead of creating checksum_abc_2, so only two folders exist
        // afterwards.
        const PackageLookup second = cache->lookup(7, "App", "abc", "pkg.zip", signature, first.packagePath);
        QCOMPARE(second.outcome, PackageLookup::Miss);
        QCOMPARE(second.packagePath, first.packagePath);
        QCOMPARE(entries(appFolder), (QStringList{"checksum_abc", "checksum_abc_1"}));
    }

    // An empty folder of the md5, as a download cut off by an ended agent
    // leaves it, is taken; not one another transfer saves into.
    void emptyFolderIsTaken_data()
    {
        // checksum_abc_2 is empty and checksum_abc_1 holds a file but no package. With no transfer
        // into checksum_abc_2 it is taken. When a transfer saves into it, it is passed over and
        // the bare checksum_abc is made instead.
        QTest::addColumn<bool>("downloading");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("left by an ended agent") << false << "checksum_abc_2";
        QTest::newRow("another transfer's") << true << "checksum_abc";
    }

    void emptyFolderIsTaken()
    {
        QFETCH(bool, downloading);
        QFETCH(QString, chosen);
        QVERIFY(QDir().mkpath(appFolder + "checksum_abc_2"));
        writeFile(appFolder + "checksum_abc_1/bin/run", "x");
        // The list always holds one entry. In the "left by an ended agent" row that entry is a
        // null string, which must match no folder.
        const QStringList transfers{downloading ? packageIn("checksum_abc_2") : QString()};
        const PackageLookup result = cache->lookup(7, "App", "abc", "pkg.zip", signature, QString(), transfers);
        QCOMPARE(result.outcome, PackageLookup::Miss);
        QCOMPARE(result.packagePath, packageIn(chosen));
        QVERIFY(QFileInfo(appFolder + chosen).isDir());
    }

    // Only the folders of exactly that md5 are looked at, not those of md5s
    // that begin with it. One whose package fails the lookup's signature is
    // passed over and stays: the package may be another manifest's, whose
    // lookup still finds it.
    void foldersOfOtherMd5sAndManifestsStay()
    {
        // Each name shares the prefix "checksum_ab" but is not a folder of md5 abc: a shorter md5,
        // a longer one, a non-numeric suffix and a double suffix.
        const QStringList others{"checksum_ab", "checksum_abcd", "checksum_abc_x", "checksum_abc_1_2"};
        for (const QString& folder : others + QStringList{"checksum_abc", "checksum_abc_7"})
            writeFile(packageIn(folder), goodPackage);
        const LogCapture log;
        const QString otherSignature = QString::fromLatin1(VelTest::signHex(badPackage));
        // This signature is over badPackage, so the good bytes in checksum_abc and checksum_abc_7
        // fail it. Both are rejected, and exactly two verify lines show that the four other
        // folders were never checked. The result is checksum_abc_1.
        const PackageLookup foreign = cache->lookup(7, "App", "abc", "pkg.zip", otherSignature);
        QCOMPARE(foreign.packagePath, packageIn("checksum_abc_1"));
        QCOMPARE(foreign.rejected, (QStringList{packageIn("checksum_abc"), packageIn("checksum_abc_7")}));
        QCOMPARE(log.matching("DEBUG: ( 7 ) Going to verify signature of cached package: ").size(), 2);
        // Every folder, including the rejected ones, still holds just its package.
        for (const QString& folder : others + QStringList{"checksum_abc", "checksum_abc_7"})
            QCOMPARE(entries(appFolder + folder), QStringList{"pkg.zip"});
        // With the default signature, the package passed over above is found again.
        QCOMPARE(lookup().packagePath, packageIn("checksum_abc"));
    }

    // The tree takes the package folder's place only whole; otherwise the
    // folder stays as it was and nothing of the attempt is left.
    void unpacksWholeOrNotAtAll_data()
    {
        // The "whole" row adds the ".unpacked" marker next to the tree. In the other two rows the
        // folder keeps "old" and the package untouched.
        QTest::addColumn<QByteArrayList>("names"); // archive entries, each holding "x"
        QTest::addColumn<QStringList>("after");    // the package folder afterwards
        QTest::newRow("whole") << QByteArrayList{"bin/run", "data"}
                               << QStringList{".unpacked", "bin", "data", "pkg.zip"};
        QTest::newRow("an entry leading out") << QByteArrayList{"bin/run", "../x"} << QStringList{"old", "pkg.zip"};
        QTest::newRow("the package's own name") << QByteArrayList{"pkg.zip"} << QStringList{"old", "pkg.zip"};
    }

    void unpacksWholeOrNotAtAll()
    {
        QFETCH(QByteArrayList, names);
        QFETCH(QStringList, after);
        const QString package = packageIn("checksum_abc");
        // "old" stands for the folder's earlier content, which a whole unpack replaces.
        QVERIFY(QDir().mkpath(appFolder + "checksum_abc/old"));
        {
            VelTest::ZipWriter zip(package);
            for (const QByteArray& name : names)
                QVERIFY(zip.addFile(name, "x"));
            QVERIFY(zip.close());
        }
        // What an unpack cut off earlier left.
        writeFile(appFolder + ".staging-checksum_abc/half", "x");
        // unpack returns the package path when the tree took the folder's place, and an empty
        // string otherwise.
        QCOMPARE(cache->unpack(package), after.contains(".unpacked") ? package : QString());
        QCOMPARE(VelHelper::isUnpacked(package), after.contains(".unpacked"));
        QCOMPARE(entries(appFolder + "checksum_abc"), after);
        // In every row the leftover staging folder is gone and no other sibling of the package
        // folder remains.
        QCOMPARE(entries(appFolder), QStringList{"checksum_abc"});
    }

    // Links that take the real path past PATH_MAX, then lead out of the
    // unpack folder: nothing lands outside, nothing of the attempt is left,
    // and the next unpack of the folder works.
    void deepUnpackLeavesNothing_data() { VelTest::addDeepEscapeRows(); }

    void deepUnpackLeavesNothing()
    {
        QFETCH(QString, deep);
        const QString package = packageIn("checksum_abc");
        // The archive's links are made for the folder it is unpacked in.
        const QString staging = appFolder + ".staging-checksum_abc";
        // The staging folder must exist before the archive is written, because its links are built
        // for that path.
        QVERIFY(QDir().mkpath(staging) && QDir().mkpath(appFolder + "checksum_abc"));
        QVERIFY(VelTest::writeDeepEscapeArchive(package, deep, staging));
        // The unpack fails, and entries() shows that neither the staging folder nor anything the
        // links could reach is left beside the package folder.
        QCOMPARE(cache->unpack(package), QString());
        QCOMPARE(entries(appFolder), QStringList{"checksum_abc"});
        {
            // Rewrites the package as a plain archive. The second unpack into the same folder must
            // then succeed.
            VelTest::ZipWriter zip(package);
            QVERIFY(zip.addFile("bin/run", "x") && zip.close());
        }
        QCOMPARE(cache->unpack(package), package);
        QCOMPARE(entries(appFolder + "checksum_abc"), (QStringList{".unpacked", "bin", "pkg.zip"}));
    }

    // A program of the user holds a file of the package folder open, having
    // left it: the new tree goes to the next numbered folder, the package
    // with it, and later lookups find it there.
    void unpackBesideAFolderInUse()
    {
        // The old folder holds data "old". checksum_abc_4 already exists with other content, so
        // the next numbered folder is checksum_abc_5.
        const QString package = packageIn("checksum_abc");
        writeFile(appFolder + "checksum_abc/data", "old");
        {
            VelTest::ZipWriter zip(package);
            QVERIFY(zip.addFile("bin/run", "x") && zip.addFile("data", "new") && zip.close());
        }
        writeFile(appFolder + "checksum_abc_4/other", "x");
        QProcess holder;
        // "exec 3<" opens the file on descriptor 3, and "cd /" drops the folder as working folder.
        // The open file is then the only tie, and read waits until the kill.
        QVERIFY(startHolder(holder, "/bin/sh", {"-c", "exec 3<\"$F/data\"; cd /; echo ready; read line"},
                            appFolder + "checksum_abc"));
        const QString unpacked = cache->unpack(package);
        holder.kill();
        holder.waitForFinished();
        // The tree and the package went to checksum_abc_5, while the held folder keeps only its
        // old data file.
        QCOMPARE(unpacked, packageIn("checksum_abc_5"));
        QCOMPARE(entries(appFolder + "checksum_abc_5"), (QStringList{".unpacked", "bin", "data", "pkg.zip"}));
        QCOMPARE(entries(appFolder + "checksum_abc"), QStringList{"data"});
        QCOMPARE(VelTest::readFile(appFolder + "checksum_abc/data"), QString("old"));
        // Signs the moved package's actual bytes, so the lookup verifies it in its new folder.
        const QString zipSignature = QString::fromLatin1(VelTest::signHex(VelTest::readBytes(unpacked)));
        QCOMPARE(cache->lookup(7, "App", "abc", "pkg.zip", zipSignature).packagePath, unpacked);
    }

    // A plain file sits where the folder checksum_abc belongs. The lookup reports NotCreated
    // instead of moving on to a numbered folder.
    void fileInTheChosenPlace()
    {
        writeFile(appFolder + "checksum_abc", goodPackage);
        QCOMPARE(lookup().outcome, PackageLookup::NotCreated);
    }

    // A link named checksum_abc leads to a folder with a valid package. It is never a hit; the
    // lookup makes checksum_abc_1 instead.
    void linkedPackageFolderIsNeverUsed()
    {
        QTemporaryDir elsewhere;
        writeFile(elsewhere.filePath("pkg.zip"), goodPackage);
        QVERIFY(QDir().mkpath(appFolder));
        QVERIFY(QFile::link(elsewhere.path(), appFolder + "checksum_abc"));
        const PackageLookup result = lookup();
        QCOMPARE(result.outcome, PackageLookup::Miss);
        QCOMPARE(result.packagePath, packageIn("checksum_abc_1"));
    }

    // How the environment's base is spoiled: every kind is refused for the
    // default base, since another user could plant a package folder there.
    void environmentBaseOfAnotherUser_data() { VelTest::addUnsafeFolderRows(); }

    // makeUnsafeFolder returns a null path when the row cannot be set up without root. The lookup
    // must fall back to appFolder under the default base, and for the "shared" and "foreign" kinds
    // nothing may be written into the refused base.
    void environmentBaseOfAnotherUser()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir parent;
        const QString base = VelTest::makeUnsafeFolder(kind, parent.filePath("base"), parent.path());
        if (base.isNull())
            QSKIP("only root can give a folder to another user");
        qputenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", base.toUtf8());
        const LogCapture log;
        const PackageLookup result = lookup();
        HelperApp::cleanupOldApps();
        qunsetenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
        QCOMPARE(result.outcome, PackageLookup::Miss);
        QCOMPARE(result.packagePath, packageIn("checksum_abc"));
        const QString refused = "ERROR: Alternate temp folder not used, using the default one:  " + base + " " + reason + " ";
        // The cleanup at start-up refuses it too, unless it does not exist.
        QCOMPARE(log.matching(refused).size(), kind == "uncreatable" ? 1 : 2);
        if (kind == "shared" || kind == "foreign")
            QCOMPARE(entries(base), QStringList());
    }

    // Neither the base nor its parent "new" exists. Both are created with mode exactly 0700;
    // masking with 07777 keeps the special bits in the comparison while dropping the file type.
    void missingEnvironmentBaseIsMadePrivate()
    {
        QTemporaryDir parent;
        const QString base = parent.filePath("new/cache");
        qputenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", base.toUtf8());
        const PackageLookup result = lookup();
        qunsetenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
        QCOMPARE(result.outcome, PackageLookup::Miss);
        QCOMPARE(result.packagePath, base + "/VelmarionHelper_App/checksum_abc/pkg.zip");
        for (const QString& folder : {base, parent.filePath("new")}) {
            struct stat st;
            QCOMPARE(stat(QFile::encodeName(folder).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
        }
    }

    // An application folder that is a link or another user's is not used:
    // in the environment's base the lookup falls back to the default one, in
    // the default base it fails.
    void applicationFolderOfAnotherUser_data()
    {
        QTest::addColumn<bool>("link");
        QTest::addColumn<bool>("inEnvironmentBase");
        QTest::newRow("link, environment") << true << true;
        QTest::newRow("another user's, environment") << false << true;
        QTest::newRow("link, default") << true << false;
    }

    // appIn is the application folder under either the environment's base or the default temp
    // path. It is either a link to the planted folder or that folder moved there and given to
    // another user.
    void applicationFolderOfAnotherUser()
    {
        QFETCH(bool, link);
        QFETCH(bool, inEnvironmentBase);
        QTemporaryDir base;
        QTemporaryDir planted;
        writeFile(planted.filePath("checksum_abc/pkg.zip"), goodPackage);
        const QString appIn = (inEnvironmentBase ? base.path() : QDir::tempPath()) + "/VelmarionHelper_App";
        if (link) {
            QVERIFY(QFile::link(planted.path(), appIn));
        } else {
            QVERIFY(QDir().rename(planted.path(), appIn));
            if (!VelTest::chownToOtherUser(appIn))
                QSKIP("only root can give a folder to another user");
        }
        if (inEnvironmentBase)
            qputenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", base.path().toUtf8());
        const LogCapture log;
        const PackageLookup result = lookup();
        qunsetenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
        QVERIFY(log.contains("WARN: Failed to create temp directory  " + appIn + "/ "));
        // In the environment's base the lookup warns and falls back to the default application
        // folder, missing at checksum_abc.
        if (inEnvironmentBase) {
            QCOMPARE(result.outcome, PackageLookup::Miss);
            QCOMPARE(result.packagePath, packageIn("checksum_abc"));
            QVERIFY(log.contains("INFO: Retrying with normal temp directory "));
            QVERIFY(log.contains("DEBUG: Success fallback to default path  " + appFolder + " "));
        } else {
            // There is no fallback from the default base. Removing the planted link frees the
            // default application folder's path for the next test.
            QCOMPARE(result.outcome, PackageLookup::NotCreated);
            QFile::remove(appIn);
        }
    }

    // checksum_1 to checksum_4 are aged 1 to 4 hours, so only checksum_1 and checksum_2 stay.
    // checksum_linked is a link and stays without being followed. The folder with only two
    // entries, and the one whose prefix differs only in letter case, keep all of theirs.
    void cleanupKeepsTwoNewest()
    {
        const QString base = QDir::tempPath();
        QTemporaryDir elsewhere;
        for (const QString& name : {"a", "b", "c"})
            writeFile(elsewhere.filePath(name + "/pkg.zip"), goodPackage);
        for (int age = 1; age <= 4; ++age)
            writeFile(packageIn(QString("checksum_%1").arg(age)), goodPackage);
        QVERIFY(QFile::link(elsewhere.filePath("a"), appFolder + "checksum_linked"));
        const QString twoOnly = base + "/VelmarionHelper_Two/";
        writeFile(twoOnly + "one/pkg.zip", goodPackage);
        writeFile(twoOnly + "two/pkg.zip", goodPackage);
        const QString other = base + "/velmarionhelper_Other/";
        for (const QString& name : {"x", "y", "z"})
            writeFile(other + name + "/pkg.zip", goodPackage);
        // A link in the base to a folder whose entries a, b and c are aged like package folders.
        // Nothing inside it may go.
        QVERIFY(QFile::link(elsewhere.path(), base + "/VelmarionHelper_Linked"));
        for (int age = 1; age <= 4; ++age)
            setAge(appFolder + QString("checksum_%1").arg(age), age);
        // Followed through "VelmarionHelper_Linked", "c" would go.
        for (int age = 1; age <= 3; ++age)
            setAge(elsewhere.filePath(QString("abc").at(age - 1)), age);
        writeFile(packageIn("checksum_foreign"), goodPackage);
        setAge(appFolder + "checksum_foreign", 10);
        // The ten-hour-old folder would be the oldest. When it can be given to another user it
        // must survive; without root it is removed so the expectations stay the same.
        const bool asRoot = VelTest::chownToOtherUser(appFolder + "checksum_foreign");
        if (!asRoot)
            QVERIFY(QDir(appFolder + "checksum_foreign").removeRecursively());

        HelperApp::cleanupOldApps();
        QStringList kept{"checksum_1", "checksum_2", "checksum_linked"};
        if (asRoot)
            kept.insert(2, "checksum_foreign");
        QCOMPARE(entries(appFolder), kept);
        QCOMPARE(entries(twoOnly), (QStringList{"one", "two"}));
        QCOMPARE(entries(other), (QStringList{"x", "y", "z"}));
        QCOMPARE(entries(elsewhere.path()), (QStringList{"a", "b", "c"}));
        QCOMPARE(entries(elsewhere.filePath("a")), QStringList{"pkg.zip"});
        // These sit in the shared temp path outside appFolder, which init does not clear.
        QDir(twoOnly).removeRecursively();
        QDir(other).removeRecursively();
        QFile::remove(base + "/VelmarionHelper_Linked");
    }

    // A program started from an old folder (before a restart, or by the
    // user) still uses it, in any of the ways a program can, each alone here:
    // "$F" is the folder. So it stays, at start-up and when a new package
    // trims its application's folders, which stops looking at the first
    // process that uses it. What an unpack cut off by a crash left goes.
    void cleanupKeepsFoldersInUse_data()
    {
        QTest::addColumn<bool>("atStartUp");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        const QString waits = "echo ready; read line";
        // The file stays mapped once its descriptor is closed.
        const QString mapper = "import ctypes, os\n"
                               "libc = ctypes.CDLL(None)\n"
                               "libc.mmap.restype = ctypes.c_void_p\n"
                               "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,"
                               " ctypes.c_int, ctypes.c_long]\n"
                               "fd = os.open(os.environ['F'] + '/pkg.zip', os.O_RDONLY)\n"
                               "assert libc.mmap(None, 4096, 1, 2, fd, 0) not in (None, ctypes.c_void_p(-1).value)\n"
                               "os.close(fd)\n"
                               "os.chdir('/')\n"
                               "print('ready', flush=True)\n"
                               "input()\n";
        // Each way of using the folder is added twice: once for the start-up cleanup and once for
        // the trim after a new package.
        for (const bool atStartUp : {true, false}) {
            const char* when = atStartUp ? "at start-up" : "after a new package";
            QTest::addRow("%s, working folder", when) << atStartUp << "/bin/sh"
                                                      << QStringList{"-c", "cd \"$F\"; " + waits};
            // startHolder rewrites "$F/sh" to the copy of sh inside the folder, so the running
            // program's file is the only tie.
            QTest::addRow("%s, program", when) << atStartUp << "$F/sh" << QStringList{"-c", "cd /; " + waits};
            QTest::addRow("%s, script that changed folder", when) << atStartUp << "$F/run.sh" << QStringList();
            QTest::addRow("%s, open file only", when)
                << atStartUp << "/bin/sh" << QStringList{"-c", "exec 3<\"$F/pkg.zip\"; cd /; " + waits};
            QTest::addRow("%s, mapped file only", when) << atStartUp << "python3" << QStringList{"-c", mapper};
            // With sh -c, the word after the script is $0 and the next is $1, so the package path
            // appears only among the arguments.
            QTest::addRow("%s, command-line path only", when)
                << atStartUp << "/bin/sh" << QStringList{"-c", "cd /; " + waits, "sh", "$F/pkg.zip"};
        }
    }

    // checksum_1 to checksum_4 are aged 1 to 4 hours and checksum_4 is held by the helper.
    // checksum_3 goes; the newest two and the held one stay. The ".staging-" and ".replaced-"
    // leftovers go as well.
    void cleanupKeepsFoldersInUse()
    {
        QFETCH(bool, atStartUp);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        for (int age = 1; age <= 4; ++age)
            writeFile(packageIn(QString("checksum_%1").arg(age)), goodPackage);
        writeFile(appFolder + ".staging-checksum_1/half", "x");
        writeFile(appFolder + ".replaced-checksum_1/pkg.zip", goodPackage);
        const QString inUse = appFolder + "checksum_4";
        // The copied sh and run.sh serve the rows that run a program from the folder. Owner read
        // and execute are enough for them to run.
        QVERIFY(QFile::copy("/bin/sh", inUse + "/sh"));
        writeFile(inUse + "/run.sh", "#!/bin/sh\ncd /\necho ready\nread line\n");
        for (const QString& name : {"sh", "run.sh"})
            QVERIFY(QFile::setPermissions(inUse + "/" + name, QFile::ReadOwner | QFile::ExeOwner));
        for (int age = 1; age <= 4; ++age)
            setAge(appFolder + QString("checksum_%1").arg(age), age);
        QProcess holder;
        QVERIFY(startHolder(holder, program, arguments, inUse));
        if (atStartUp)
            HelperApp::cleanupOldApps();
        else
            cache->trim(packageIn("checksum_1"));
        // Killed only after the cleanup, so the folder is in use for the whole call.
        holder.kill();
        holder.waitForFinished();
        QCOMPARE(entries(appFolder), (QStringList{"checksum_1", "checksum_2", "checksum_4"}));
    }

    // The environment names a base that does not exist. The cleanup must not create it and still
    // trims the default base to its two newest folders.
    void cleanupWithMissingEnvironmentBase()
    {
        for (int age = 1; age <= 3; ++age) {
            writeFile(packageIn(QString("checksum_%1").arg(age)), goodPackage);
            setAge(appFolder + QString("checksum_%1").arg(age), age);
        }
        QTemporaryDir parent;
        const QString missing = parent.filePath("missing");
        qputenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", missing.toUtf8());
        HelperApp::cleanupOldApps();
        qunsetenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
        QVERIFY(!QFileInfo::exists(missing));
        QCOMPARE(entries(appFolder), (QStringList{"checksum_1", "checksum_2"}));
    }
};

QTEST_GUILESS_MAIN(TestPackageCache)
#include "tst_packagecache.moc"
