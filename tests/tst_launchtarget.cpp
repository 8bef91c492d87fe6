/*
 * Tests chooseLaunchTarget by building small manifests as XML text, parsing them with XmlParser
 * into a Manifest, and passing them with a requested application name and the manifest's own
 * address. Each data row gives the expected download address in fully encoded form and the local
 * file name, or empty strings when no target may be chosen. The check first compares presence
 * against that emptiness and then compares the fields. A separate test captures the log to check
 * that each rejected target writes its own error line, indexed by its position.
 */
#include "launchtarget.h"
#include "logcapture.h"
#include "osdetection.h"
#include "xmlparser.h"

#include <QtTest>

using VelHelper::chooseLaunchTarget;
using VelHelper::OSDetection;

namespace {

// Relative target addresses are resolved against this; the base's query never reaches a result,
// since each resolved row expects a path of its own.
const QUrl manifestUrl("https://packages.test/apps/manifest.xml?channel=beta");

// A valid target of this platform unless told otherwise.
QString target(const QString& url, const QString& md5 = "abc", const QString& executable = "run",
               const QString& os = OSDetection::getOS(), const QString& signature = "00ff")
{
    // The defaults make a target that passes every check, and rows change one argument to break
    // it. Note that arg fills %1 with os, %2 with url, %3 with md5, %4 with signature and %5 with
    // executable, not in parameter order.
    return QString("<target os=\"%1\"><url>%2</url><md5>%3</md5><signature>%4</signature>"
                   "<archiveType>zip</archiveType><executableName>%5</executableName></target>")
        .arg(os, url, md5, signature, executable);
}

QString app(const QString& name, const QString& targets)
{
    // The name is inserted unescaped, so rows must use names valid inside a quoted XML attribute.
    return "<app name=\"" + name + "\">" + targets + "</app>";
}

VelHelper::Manifest parsed(const QString& apps)
{
    VelHelper::Manifest manifest;
    // The parse result is not checked, so rows rely on being well formed.
    VelHelper::XmlParser(nullptr, &manifest).parse("<helper version=\"1.0\">" + apps + "</helper>");
    return manifest;
}

} // namespace

class TestLaunchTarget : public QObject
{
    Q_OBJECT

private slots:
    void choice_data()
    {
        QTest::addColumn<QString>("apps");
        QTest::addColumn<QString>("requested");
        // Empty when no target may be chosen.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("fileName");

        // A target may be tagged with this platform value as well as with getOS; the row using it
        // expects either tag to count and the later target to be taken.
        const QString platform = OSDetection::getPlatform();
        // Applications of the same name are searched across the whole manifest, so the A after B
        // is chosen over the first A.
        QTest::newRow("last over all applications")
            << app("A", target("one.zip")) + app("B", target("other.zip")) + app("A", target("two.zip")) << "A"
            << "https://packages.test/apps/two.zip" << "two.zip";
        QTest::newRow("both platform tags, the last wins")
            << app("A", target("tag.zip") + target("full.zip", "abc", "run", platform)) << "A"
            << "https://packages.test/apps/full.zip" << "full.zip";
        QTest::newRow("other platforms skipped")
            << app("A", target("mine.zip") + target("theirs.zip", "abc", "run", "osx")) << "A"
            << "https://packages.test/apps/mine.zip" << "mine.zip";
        // The file name is the decoded last path segment, so %20 becomes a blank and the query and
        // fragment are left out, while the address keeps its encoding.
        QTest::newRow("relative, query and fragment no part of the name")
            << app("A", target("../pkg/v%202.zip?sig=1#top")) << "A"
            << "https://packages.test/pkg/v%202.zip?sig=1#top" << "v 2.zip";
        QTest::newRow("absolute address kept")
            << app("A", target("http://mirror.test/a.zip")) << "A" << "http://mirror.test/a.zip" << "a.zip";
        // From here the rows expecting no target cover a case-sensitive name match, a slash in the
        // name or md5, an empty md5, a path ending in a slash, a segment decoding to "..", and an
        // executable path climbing out of its folder.
        QTest::newRow("name compared exactly") << app("A", target("a.zip")) << "a" << "" << "";
        QTest::newRow("requested name with a slash") << app("A/B", target("a.zip")) << "A/B" << "" << "";
        QTest::newRow("md5 with a slash") << app("A", target("a.zip", "../x")) << "A" << "" << "";
        QTest::newRow("empty md5") << app("A", target("a.zip", "")) << "A" << "" << "";
        QTest::newRow("no file name") << app("A", target("dir/")) << "A" << "" << "";
        QTest::newRow("file name ..") << app("A", target("dir/%2E%2E")) << "A" << "" << "";
        QTest::newRow("executable leaving its folder") << app("A", target("a.zip", "abc", "bin/../../x")) << "A" << "" << "";
        // A rejected later target does not discard an earlier usable one of the same application.
        QTest::newRow("unusable last keeps the usable one")
            << app("A", target("good.zip") + target("bad.zip", "a/b")) << "A"
            << "https://packages.test/apps/good.zip" << "good.zip";
        QTest::newRow("no applications") << QString() << "A" << "" << "";
    }

    void choice()
    {
        QFETCH(QString, apps);
        QFETCH(QString, requested);
        QFETCH(QString, url);
        QFETCH(QString, fileName);

        const auto chosen = chooseLaunchTarget(parsed(apps), requested, manifestUrl);
        QCOMPARE(chosen.has_value(), !url.isEmpty());
        if (chosen) {
            QCOMPARE(chosen->url.toString(QUrl::FullyEncoded), url);
            QCOMPARE(chosen->fileName, fileName);
            // Every usable row keeps the default executable name, so it is compared as a constant.
            QCOMPARE(chosen->executableName, QString("run"));
        }
    }

    void everyInvalidTargetIsLogged()
    {
        VelTest::LogCapture log;
        // An empty signature makes the first target invalid; the second fails on the slash in its
        // md5.
        const QString missingSignature = target("a.zip", "abc", "run", OSDetection::getOS(), "");
        QVERIFY(!chooseLaunchTarget(parsed(app("A", missingSignature + target("b.zip", "x/y"))), "A", manifestUrl));
        // The doubled blanks come from Logging adding a space after each streamed item.
        QCOMPARE(log.matching("ERROR: platforms at "),
                 QStringList({"ERROR: platforms at  0  is not valid ", "ERROR: platforms at  1  is not valid "}));
    }
};

QTEST_GUILESS_MAIN(TestLaunchTarget)
#include "tst_launchtarget.moc"
