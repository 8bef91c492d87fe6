/*
 * Tests how XmlParser reads helper manifests and RSS update feeds, including documents that are
 * cut off, malformed or carry a document type declaration. Each data row gives a download, whether
 * parse() should succeed, and a flat text form of what the result should hold. checkDocument
 * decodes the download the same way for both document kinds, parses it into an empty Manifest or
 * Appcast, and compares the describe() output. Rows that expect failure also expect an empty text,
 * so a refused document must leave nothing in the result.
 */
#include "testsupport.h"
#include "xmlparser.h"

#include <QtTest>

using namespace VelHelper;

namespace {

// One line per application: name{target;target}, each target as
// os|url|md5|signature|archiveType|executableName|validity.
QString describe(const Manifest& manifest)
{
    QStringList apps;
    // Applications and their targets are listed in the order the result holds them, so expected
    // strings also check that document order is kept.
    for (const Application& app : manifest.applications()) {
        QStringList targets;
        for (const ApplicationPlatform& p : app.platforms())
            targets << QStringList{p.os(), p.url(), p.md5(), p.signature(), p.archiveType(), p.executableName(),
                                   p.isValid() ? "valid" : "invalid"}.join('|');
        apps << app.name() + "{" + targets.join(';') + "}";
    }
    return apps.join('\n');
}

// Updates as U[title|description|flags]{enclosure;enclosure}, enclosures as
// platform|url|version|size|signature|minimumVersion; messages as
// M[title|contents|link|guid|flags].
QString describe(const Appcast& appcast)
{
    QStringList lines;
    for (const AppcastUpdate& u : appcast.updates()) {
        QStringList enclosures;
        for (const AppcastEnclosure& e : u.enclosures())
            enclosures << QStringList{e.platform(), e.getUrl(), e.getVersion(), QString::number(e.getFileSize()),
                                      e.getSignature(), e.getMinimumVersion()}.join('|');
        // Flags are concatenated in a fixed order (critical, beta, silent), so "cs" means critical
        // and silent but not beta.
        const QString flags = QString(u.isCritical() ? "c" : "") + (u.isBetaBuild() ? "b" : "")
            + (u.isSilentUpdate() ? "s" : "");
        lines << "U[" + QStringList{u.getTitle(), u.getDescription(), flags}.join('|') + "]{" + enclosures.join(';') + "}";
    }
    for (const AppcastMessage& m : appcast.messages()) {
        const QString flags = QString(m.isOpenLinkExternal() ? "x" : "") + (m.isCritical() ? "c" : "");
        lines << "M[" + QStringList{m.getTitle(), m.getContents(), m.getLink(), m.getGuid(), flags}.join('|') + "]";
    }
    return lines.join('\n');
}

QByteArray fixture(const QString& name)
{
    // The fixture is read as text and turned back into UTF-8 bytes, so it reaches the parser
    // through the same byte path as a download.
    return VelTest::readFile(VelTest::fixturePath(name)).toUtf8();
}

QByteArray manifest(const QByteArray& apps)
{
    // Rows that put a DOCTYPE first call mid(21) on this result, which drops exactly the
    // 21-character XML declaration, because a DOCTYPE may not come before it.
    return "<?xml version=\"1.0\"?><helper version=\"1.0\">" + apps + "</helper>";
}

QByteArray target(const QByteArray& body)
{
    return manifest("<app name=\"a\"><target os=\"t\">" + body + "</target></app>");
}

// Binds the sparkle and vm prefixes that item types, flags and enclosure attributes use in feed
// rows; rows that leave a prefix unbound test what happens then.
const QByteArray rssStart = "<rss version=\"2.0\" xmlns:sparkle=\"urn:s\" xmlns:vm=\"urn:v\">";

QByteArray feed(const QByteArray& items)
{
    return rssStart + "<channel>" + items + "</channel></rss>";
}

QByteArray update(const QByteArray& body)
{
    return feed("<item vm:type=\"update\">" + body + "</item>");
}

// Each entity repeats the one before it 16 times, starting from 64 characters, so one use of e
// expands to 16^4 × 64 = 4,194,304 characters.
const QByteArray billionLaughs = "<?xml version=\"1.0\"?><!DOCTYPE helper ["
                                 "<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
                                 "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                 "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                                 "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                                 "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                                 "]>";

// One 4000-character entity used `uses` times: each use stays within the
// reader's limit for one entity, their total does not.
QByteArray manyEntityUses(int uses)
{
    // At 560000 uses the expanded text would be 4000 × 560000 = 2,240,000,000 characters.
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE helper [<!ENTITY e \"" + QByteArray(4000, 'x')
        + "\">]>\n<helper version=\"1.0\"><app name=\"a\">" + QByteArray("&e;").repeated(uses) + "</app></helper>";
}

void addColumns()
{
    QTest::addColumn<QByteArray>("download");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QString>("expected");
}

// Parses the row's download as the agent does and compares the outcome.
template <typename Document>
void checkDocument()
{
    QFETCH(QByteArray, download);
    QFETCH(bool, parsed);
    QFETCH(QString, expected);

    Document result;
    // The same parser type fills either document kind, chosen by the result object it is given.
    XmlParser parser(nullptr, &result);
    // The parse result is compared even for rows whose content is read only partly; in those rows
    // parse() still returns true.
    QCOMPARE(parser.parse(XmlParser::textFromDownload(download)), parsed);
    QCOMPARE(describe(result), expected);
}

} // namespace

class TestXmlParser : public QObject
{
    Q_OBJECT

private slots:
    void manifestDocuments_data()
    {
        addColumns();

        // In these rows a target is marked valid when it has a non-empty url and signature; md5,
        // archive type and executable name do not count, as the tool target shows.
        QTest::newRow("fixture") << fixture("manifests/launch.xml") << true
                                 << "viewer{debian-x86_64|https://packages.example/viewer/viewer-2.4.zip|"
                                    "0f343b0931126a20f133d67c2b018a3b|4a6f1e|zip|viewer|valid;"
                                    "osx|viewer-mac.zip||77aa|||valid}\n"
                                    "tool{debian|tool.bin|9e107d9d372bb6826bd81d3542a419d6||||invalid}";
        QTest::newRow("no applications") << QByteArray("<helper version=\"1.0\"/>") << true << "";
        // The version attribute is compared as text, so "1.00" and "1" are refused even though
        // they name the same number.
        QTest::newRow("version 1.00") << QByteArray("<helper version=\"1.00\"/>") << false << "";
        QTest::newRow("version 1") << QByteArray("<helper version=\"1\"/>") << false << "";
        QTest::newRow("no version") << QByteArray("<helper/>") << false << "";
        // The root name is case-sensitive and must be exactly helper.
        QTest::newRow("root Helper") << QByteArray("<Helper version=\"1.0\"/>") << false << "";
        QTest::newRow("root manifest") << QByteArray("<manifest version=\"1.0\"/>") << false << "";
        QTest::newRow("empty") << QByteArray() << false << "";
        QTest::newRow("not xml") << QByteArray("<<helper version=\"1.0\"/>") << false << "";
        // Elements are matched by local name: prefixed and unprefixed children are read alike, as
        // long as every prefix is declared.
        QTest::newRow("prefixed root and children")
            << QByteArray("<m:helper xmlns:m=\"urn:m\" version=\"1.0\"><m:app name=\"a\"><m:target os=\"t\">"
                          "<m:url>u</m:url><signature>s</signature></m:target></m:app></m:helper>")
            << true << "a{t|u||s|||valid}";
        // Whitespace in text is kept unchanged, comments are dropped, and CDATA and predefined
        // entities add their text.
        QTest::newRow("text kept as written")
            << target("<url>\n  u v \n</url><signature>a<!--c-->b<![CDATA[<c>]]>&amp;d</signature>") << true
            << "a{t|\n  u v \n||ab<c>&d|||valid}";
        // A repeated field overwrites the earlier value rather than being appended.
        QTest::newRow("last duplicate wins")
            << target("<url>first</url><md5>m</md5><url>second</url><signature>s</signature>") << true
            << "a{t|second|m|s|||valid}";
        QTest::newRow("signature missing") << target("<url>u</url><signature></signature>") << true
                                           << "a{t|u|||||invalid}";
        QTest::newRow("url missing") << target("<signature>s</signature>") << true << "a{t|||s|||invalid}";
        // A child element inside a text field stops reading: url keeps "ab", and the md5 and the
        // later app are never read, yet parse() still succeeds.
        QTest::newRow("child element in url")
            << manifest("<app name=\"a\"><target os=\"t\"><signature>s</signature><url>ab<b/>cd</url>"
                        "<md5>m</md5></target></app><app name=\"late\"/>")
            << true << "a{t|ab||s|||valid}";
        // Unknown elements are skipped together with everything inside them, so an app, target or
        // url nested in one is not read.
        QTest::newRow("unknown elements at depth")
            << manifest("<description><app name=\"x\"/></description><app name=\"a\" extra=\"1\">"
                        "<description><target os=\"no\"><url>no</url></target></description>"
                        "<target os=\"t\"><icon><url>no</url><signature>no</signature></icon>"
                        "<url>u</url><signature>s</signature></target></app>")
            << true << "a{t|u||s|||valid}";
        // Two hundred thousand nested unknown elements are skipped without failing, and the target
        // after them is still read.
        QTest::newRow("deep nesting skipped")
            << manifest("<app name=\"a\">" + QByteArray("<x>").repeated(200000) + QByteArray("</x>").repeated(200000)
                        + "<target os=\"t\"/></app>")
            << true << "a{t||||||invalid}";
        // The unbound x prefix stops reading at that element, so the md5 after it is lost while
        // the url before it is kept.
        QTest::newRow("undeclared prefix ends reading")
            << target("<url>u</url><x:signature>s</x:signature><md5>m</md5>") << true << "a{t|u|||||invalid}";
        // chopped() removes the closing helper tag added by manifest(), so the text ends inside a
        // tag; targets read before the cut are kept.
        QTest::newRow("cut off inside a target")
            << manifest("<app name=\"a\"><target os=\"t\"><url>u</url><signature>s</signature></target>"
                        "<target os=\"t2\"><url>u2</url><md5>m2</md5><sig")
                   .chopped(QByteArray("</helper>").size())
            << true << "a{t|u||s|||valid;t2|u2|m2||||invalid}";
        // Reading stops at the end of the root element, so the app and stray text after it neither
        // add entries nor cause failure.
        QTest::newRow("after the root not read")
            << QByteArray("<helper version=\"1.0\"><app name=\"a\"/></helper><app name=\"b\"/>&garbage<")
            << true << "a{}";
        // The download is decoded as UTF-8 whatever its encoding declaration says, so the Latin-1
        // byte becomes U+FFFD.
        QTest::newRow("Latin-1 bytes read as UTF-8")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><helper version=\"1.0\">"
                          "<app name=\"Caf\xe9\"/></helper>")
            << true << QString("Caf") + QChar(0xfffd) + "{}";
        // The explicit length keeps bytes after the zero byte in the array; the text still ends at
        // that byte, so app b is not read.
        QTest::newRow("zero byte ends the text")
            << QByteArray("<helper version=\"1.0\"><app name=\"a\"/>\0<app name=\"b\"/></helper>", 61) << true
            << "a{}";
        // Entities are declared only in a document type declaration, which
        // is refused before anything is expanded.
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE helper [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                          "<helper version=\"1.0\"><app name=\"a\"><target><url>a&x;b</url></target></app></helper>")
            << false << "";
        // Parsing must fail outright, leaving no applications, even though app b needs no entity.
        QTest::newRow("entity expansion bomb")
            << billionLaughs + manifest("<app name=\"&e;\"/><app name=\"b\"/>").mid(21) << false << "";
        QTest::newRow("one entity used 560000 times") << manyEntityUses(560000) << false << "";
        // Parameter entities expand only inside the declaration, and each use here adds more than
        // 4000 characters; the document is still refused.
        QTest::newRow("parameter entities expanded in the declaration")
            << "<!DOCTYPE helper [<!ENTITY % p \"<!--" + QByteArray(4000, 'x') + "-->\">"
                   + QByteArray("%p;").repeated(100000) + "]>" + manifest("<app name=\"a\"/>").mid(21)
            << false << "";
        // A DOCTYPE with no entities is refused too, even when comments and a processing
        // instruction come first.
        QTest::newRow("declaration after comments, without entities")
            << "<?xml version=\"1.0\"?>\n<!-- a <helper> -->\n<?pi x?><!DOCTYPE helper>" + manifest("").mid(21)
            << false << "";
    }

    void manifestDocuments()
    {
        checkDocument<Manifest>();
    }

    void secondParseAppends()
    {
        Manifest result;
        XmlParser parser(nullptr, &result);
        QVERIFY(parser.parse(QString::fromUtf8(manifest("<app name=\"a\"/>"))));
        // A second parse on the same parser appends to the earlier result, and duplicate
        // application names are kept.
        QVERIFY(parser.parse(QString::fromUtf8(manifest("<app name=\"b\"/><app name=\"b\"/>"))));
        QCOMPARE(describe(result), QString("a{}\nb{}\nb{}"));
    }

    void feedDocuments_data()
    {
        addColumns();

        // Flags, enclosures and messages in the fixture fill every describe() field; enclosures
        // without a size show 0.
        QTest::newRow("fixture") << fixture("feeds/updates.xml") << true
                                 << "U[Version 1.2.2|<p>Faster launches.</p>|cs]{"
                                    "debian-x86_64|https://updates.example/helper-335.zip|335|1048576|ab12|300;"
                                    "osx|https://updates.example/helper-335-mac.zip|335|0||}\n"
                                    "U[Version 1.3 beta||b]{debian|https://updates.example/helper-340.zip|340|0||}\n"
                                    "M[Maintenance|Servers are down on Sunday.|https://status.example/|msg-7|xc]";
        // The rss version must be exactly "2.0", and the root must be rss.
        QTest::newRow("version 2.01") << QByteArray("<rss version=\"2.01\"/>") << false << "";
        QTest::newRow("no version") << QByteArray("<rss><channel/></rss>") << false << "";
        QTest::newRow("root feed") << QByteArray("<feed version=\"2.0\"/>") << false << "";
        QTest::newRow("empty") << QByteArray() << false << "";
        QTest::newRow("no children") << QByteArray("<rss version=\"2.0\"/>") << true << "";
        QTest::newRow("empty channel") << feed("") << true << "";
        // Only a channel that is the first child of rss is read; anything else there ends reading
        // with an empty result.
        QTest::newRow("first child not channel")
            << QByteArray(rssStart + "<title/><channel><item vm:type=\"update\"/></channel></rss>") << true << "";
        // Items in any channel after the first are ignored.
        QTest::newRow("second channel ignored")
            << feed("<item vm:type=\"update\"><title>1</title></item>")
                   + "<channel><item vm:type=\"update\"><title>2</title></item></channel>"
            << true << "U[1||]{}";
        // Only item elements whose vm:type is exactly "update" become updates; an untyped item,
        // other casing and entry elements are skipped.
        QTest::newRow("item types")
            << feed("<item><title>none</title></item><item vm:type=\"Update\"><title>Update</title></item>"
                    "<item vm:type=\"update\"><title>kept</title></item><entry vm:type=\"update\"/>")
            << true << "U[kept||]{}";
        // Flags count only inside sparkle:tags and only by presence: the silent flag is set
        // despite holding "false", while unprefixed or outside elements are ignored.
        QTest::newRow("flags only inside tags, by presence")
            << update("<sparkle:criticalUpdate/><vm:betaBuild/><sparkle:tags><vm:silentUpdate>false</vm:silentUpdate>"
                      "<criticalUpdate/><vm:other/></sparkle:tags>")
            << true << "U[||s]{}";
        QTest::newRow("critical holding false")
            << update("<sparkle:tags><sparkle:criticalUpdate>false</sparkle:criticalUpdate></sparkle:tags>") << true
            << "U[||c]{}";
        // Sizes that are not whole numbers, are empty, or pass 2147483647 become 0; 2147483647
        // itself is kept.
        QTest::newRow("lengths")
            << update("<enclosure length=\"12.5\"/><enclosure length=\"\"/><enclosure length=\"2147483648\"/>"
                      "<enclosure length=\"2147483647\"/><enclosure length=\"x1\"/>")
            << true
            << "U[||]{|||0||;|||0||;|||0||;|||2147483647||;|||0||}";
        // The url is normalised: the blank is percent-encoded, and a url with no scheme gets http.
        QTest::newRow("url with blank")
            << update("<enclosure url=\"https://h/a b.zip\"/><enclosure url=\"h/x\"/>") << true
            << "U[||]{|https://h/a%20b.zip||0||;|http://h/x||0||}";
        // With Sparkle under another prefix, the enclosure element is still read by local name,
        // but its os and version attributes and the critical flag are not, so they are matched by
        // the literal sparkle prefix.
        QTest::newRow("Sparkle bound to another prefix")
            << QByteArray("<rss version=\"2.0\" xmlns:s=\"urn:s\" xmlns:vm=\"urn:v\"><channel>"
                          "<item vm:type=\"update\"><s:tags><s:criticalUpdate/></s:tags>"
                          "<s:enclosure url=\"u\" s:os=\"debian\" s:version=\"2\" length=\"5\"/></item>"
                          "</channel></rss>")
            << true << "U[||]{|http://u||5||}";
        QTest::newRow("last duplicate wins")
            << update("<title>a</title><description>d</description><title>b</title>") << true << "U[b|d|]{}";
        // Markup inside the description ends reading, so its text stops before the tag and the
        // later enclosure and item are lost.
        QTest::newRow("unescaped markup in description")
            << feed("<item vm:type=\"update\"><title>t</title><description>Fixes <b>many</b> bugs</description>"
                    "<enclosure url=\"late\"/></item><item vm:type=\"update\"/>")
            << true << "U[t|Fixes |]{}";
        // The external flag needs exactly "true"; an unprefixed criticalUpdate in a message does
        // not set critical.
        QTest::newRow("message link flag")
            << feed("<item vm:type=\"message\"><link vm:external=\"true\">l</link><description>c</description></item>"
                    "<item vm:type=\"message\"><link vm:external=\"TRUE\">l</link><criticalUpdate/></item>")
            << true << "M[|c|l||x]\nM[||l||]";
        QTest::newRow("undeclared prefix ends reading")
            << QByteArray("<rss version=\"2.0\" xmlns:vm=\"urn:v\"><channel><item vm:type=\"update\"><title>t</title>"
                          "<sparkle:tags/><description>d</description></item></channel></rss>")
            << true << "U[t||]{}";
        // Declaration text inside CDATA is plain content and is not refused.
        QTest::newRow("declaration text inside a description")
            << update("<description><![CDATA[<!DOCTYPE html><p>notes</p>]]></description>") << true
            << "U[|<!DOCTYPE html><p>notes</p>|]{}";
        QTest::newRow("entity declared") << "<!DOCTYPE rss [<!ENTITY t \"x\">]>" + update("<title>&t;</title>")
                                         << false << "";
        // left(150) cuts the text inside the second enclosure tag; the first, complete enclosure
        // is kept and the cut one is not.
        QTest::newRow("cut off inside an enclosure")
            << update("<title>t</title><enclosure url=\"a\"/><enclosure url=\"b\" sparkle:ver").left(150) << true
            << "U[t||]{|http://a||0||}";
    }

    void feedDocuments()
    {
        checkDocument<Appcast>();
    }

    void missingEnclosureGivesDefault()
    {
        // An update without enclosures still returns an enclosure value, with an empty version and
        // a size of 0.
        const AppcastEnclosure none = AppcastUpdate().enclosure();
        QVERIFY(none.getVersion().isEmpty());
        QCOMPARE(none.getFileSize(), 0);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestXmlParser)
#include "tst_xmlparser.moc"
