/*
 * Runs the update service's feed check end to end against a local HTTPS test server, where each
 * test sets the answer for each path. Helpers build RSS feed XML out of update items and their
 * enclosures, point the service at a URL through an environment variable, run one check and wait
 * for its done() signal. Afterwards they read the kept updates back from the Config singleton as
 * "title:versions" strings. The environment variables and the skipped-version setting outlive a
 * test, so cleanup resets them after each one. keepEarlier seeds Config before checks whose list
 * must either be replaced or survive.
 */
#include "httpsserver.h"
#include "logcapture.h"
#include "osdetection.h"
#include "settings.h"
#include "testsupport.h"
#include "updateservice.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using VelHelper::AppcastUpdate;
using VelHelper::Config;
using VelHelper::UpdateService;
using VelTest::HttpsResponse;
using VelTest::HttpsServer;

// The real update service against a local HTTPS server serving feeds.
class TestUpdateService : public QObject
{
    Q_OBJECT

    HttpsServer server;

    // One update item; each enclosure is "tag version [minimum]".
    static QString item(const QString& title, const QStringList& enclosures, bool beta = false)
    {
        // The title goes into the XML unescaped, so a title may carry an entity reference; the
        // "entities" row relies on this.
        QString xml = "<item vm:type=\"update\"><title>" + title + "</title>";
        if (beta)
            xml += "<sparkle:tags><vm:betaBuild/></sparkle:tags>";
        for (const QString& enclosure : enclosures) {
            // parts[0] becomes sparkle:os and parts[1] the version. The version is used twice, as
            // the file name in the URL and as sparkle:version. An optional parts[2] becomes
            // vm:minimumVersion. For example, platform() + " 335 400" yields version 335 with
            // minimum 400.
            const QStringList parts = enclosure.split(' ');
            xml += QString("<enclosure url=\"https://updates.example/%1.zip\" sparkle:os=\"%2\" sparkle:version=\"%1\"%3/>")
                       .arg(parts[1], parts[0], parts.size() > 2 ? " vm:minimumVersion=\"" + parts[2] + "\"" : "");
        }
        return xml + "</item>";
    }

    static QByteArray feed(const QString& items)
    {
        // Both namespace prefixes that item() writes are declared here, so the feed parses as one
        // RSS 2.0 channel.
        return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" "
                "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\" xmlns:vm=\"urn:velmarion:feed\">"
                "<channel><title>Velmarion Helper</title>"
                + items + "</channel></rss>")
            .toUtf8();
    }

    // "title:version,version" for each kept update, in kept order.
    static QStringList kept()
    {
        QStringList result;
        // Updates are listed in the order Config holds them, so the result shows the service's
        // sort. Items A 335 and B 340 read back as {"B:340", "A:335"}.
        for (const AppcastUpdate& update : Config::Instance()->updates()) {
            QStringList versions;
            for (const auto& enclosure : update.enclosures())
                versions << enclosure.getVersion();
            result << update.getTitle() + ":" + versions.join(',');
        }
        return result;
    }

    // Replaces whatever Config holds with a single "Earlier" update at version 335. If a later
    // kept() still returns {"Earlier:335"}, the check left the list alone.
    static void keepEarlier()
    {
        VelHelper::AppcastEnclosure enclosure;
        enclosure.setVersion("335");
        AppcastUpdate update;
        update.setTitle("Earlier");
        update.addEnclosure(enclosure);
        Config::Instance()->clear();
        Config::Instance()->addUpdate(update);
    }

    // One check against `url`; true when it ended with exactly one done().
    static bool check(const QUrl& url)
    {
        // The service finds the feed address in this variable, so it is set before the service is
        // built and the check starts.
        qputenv("VELMARION_HELPER_UPDATE_URL", url.toEncoded());
        UpdateService service(nullptr);
        QSignalSpy done(&service, &UpdateService::done);
        // A check counts as failed if it refuses to start or if no done() arrives within 10
        // seconds.
        if (!service.checkForUpdates() || !done.wait(10000))
            return false;
        // A short extra wait lets a second, duplicate done() arrive before the count is taken.
        QTest::qWait(20);
        return done.size() == 1;
    }

    // The platform tag an enclosure needs in order to count as this machine's.
    static QString platform() { return VelHelper::OSDetection::getPlatform(); }

private slots:
    void initTestCase()
    {
        // The development CA is trusted before the server starts, so the service accepts the local
        // server's certificate. untrustedServerFails uses an identity outside it.
        HttpsServer::trustDevelopmentCa();
        QVERIFY(server.start());
    }

    // Without these resets, a beta or skipped-version row would change the filtering of every
    // later test.
    void cleanup()
    {
        qunsetenv("VELMARION_HELPER_DISABLE_ANON_STATS");
        qunsetenv("VELMARION_HELPER_BETA_BUILDS");
        VelHelper::Settings().remove("skippedVersion");
    }

    // The configured URL carries its own query "channel=beta", but the expected target has only
    // the statistics query. appVersion 334 is the running build that the filters compare against,
    // and lang=de_DE follows from LC_ALL set in main.
    void requestCarriesQueryAndHeaders()
    {
        server.serve("/release.xml", HttpsResponse{200, feed(QString()), {}, {}, {}});
        // The configured address's own query is replaced.
        QVERIFY(check(server.url("/release.xml?channel=beta")));

        const QString osVersion = VelHelper::OSDetection::getDecoratedOS();
        // The decorated OS name is first checked to hold only characters that need no encoding
        // apart from the blank, so the expected target encodes only " " as "%20".
        QVERIFY2(QRegularExpression("^[A-Za-z0-9 ./()_-]*$").match(osVersion).hasMatch(), qPrintable(osVersion));
        const QString expected = QString("/release.xml?uuid=%1&appName=Helper&appVersion=334&lang=de_DE&arch=%2&os=%3&osVersion=%4")
                                     .arg(VelHelper::Settings().uuid(), VelHelper::OSDetection::getArch(),
                                          VelHelper::OSDetection::getOS(), QString(osVersion).replace(" ", "%20"));
        const VelTest::HttpsRequest request = server.lastRequest("/release.xml");
        QCOMPARE(QString::fromLatin1(request.target), expected);
        QVERIFY(request.headers.contains({"charset", "utf-8"}));
        QVERIFY(request.headers.contains({"User-Agent", "Velmarion Helper 1.2.1.334 (Mac)"}));
    }

    void anonymousStatisticsDisabled()
    {
        qputenv("VELMARION_HELPER_DISABLE_ANON_STATS", "yes");
        server.serve("/release.xml", HttpsResponse{200, feed(QString()), {}, {}, {}});
        QVERIFY(check(server.url("/release.xml?channel=beta")));
        // With statistics disabled, the URL goes out unchanged, its own query included.
        QCOMPARE(server.lastRequest("/release.xml").target, QByteArray("/release.xml?channel=beta"));
    }

    // In these rows, 334 is the running build. "other platforms dropped" keeps both the full
    // platform tag and the bare OS tag, in feed order. In "minimum version", 400 is above 334, so
    // Min400 goes, while a minimum equal to the running build is still met. "skipped exactly"
    // matches the skipped text literally, so "335.0" stays offered.
    void filters_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<QByteArray>("betaBuilds");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<QStringList>("expected");
        const QString p = platform();
        QTest::newRow("newest first") << item("A", {p + " 335"}) + item("B", {p + " 340"}) << QByteArray("0") << ""
                                      << QStringList{"B:340", "A:335"};
        QTest::newRow("other platforms dropped")
            << item("Mixed", {"windows-x86_64 336", p + " 335", VelHelper::OSDetection::getOS() + " 337"})
            << QByteArray("0") << "" << QStringList{"Mixed:335,337"};
        // A feed whose only update is the running build empties the list, and the "Earlier" entry
        // goes with it.
        QTest::newRow("running version dropped, list emptied") << item("Same", {p + " 334"}) << QByteArray("0") << ""
                                                               << QStringList();
        QTest::newRow("minimum version") << item("Min400", {p + " 335 400"}) + item("Min334", {p + " 336 334"})
                                                + item("NoMin", {p + " 337"})
                                         << QByteArray("0") << "" << QStringList{"NoMin:337", "Min334:336"};
        QTest::newRow("skipped exactly") << item("Skip", {p + " 335"}) + item("Form", {p + " 335.0"})
                                         << QByteArray("0") << "335" << QStringList{"Form:335.0"};
        QTest::newRow("beta off") << item("Beta", {p + " 340"}, true) << QByteArray("0") << "" << QStringList();
        QTest::newRow("beta on") << item("Beta", {p + " 340"}, true) << QByteArray("1") << ""
                                 << QStringList{"Beta:340"};
    }

    void filters()
    {
        QFETCH(QString, items);
        QFETCH(QByteArray, betaBuilds);
        QFETCH(QString, skipped);
        QFETCH(QStringList, expected);
        qputenv("VELMARION_HELPER_BETA_BUILDS", betaBuilds);
        if (!skipped.isEmpty())
            VelHelper::Settings().setSkippedVersion(skipped);
        // When a row's expected list lacks "Earlier", this shows that a parsed feed replaces the
        // list rather than adding to it.
        keepEarlier();
        server.serve("/release.xml", HttpsResponse{200, feed(items), {}, {}, {}});
        VelTest::LogCapture log;

        QVERIFY(check(server.url("/release.xml")));
        QCOMPARE(kept(), expected);
        QStringList added;
        // Each kept update logs exactly one "Added available update" line ending in a blank after
        // its title, in kept order.
        for (const QString& entry : expected)
            added << "INFO: Added available update: " + entry.section(':', 0, 0) + " ";
        QCOMPARE(log.matching("INFO: Added available update:"), added);
        QVERIFY(log.contains("INFO: Helper update parsed "));
    }

    // logged is the start of the one error line expected. Several rows share a text, so a failure
    // is told apart only by its status and body.
    void failuresKeepEarlierList_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logged");
        QTest::newRow("404") << 404 << QByteArray("not here\n") << "ERROR:  ";
        QTest::newRow("301") << 301 << QByteArray() << "ERROR: Redirection not supported ";
        QTest::newRow("204") << 204 << QByteArray() << "ERROR: Failed to parse update ";
        QTest::newRow("not a feed") << 200 << QByteArray("<html></html>") << "ERROR: Failed to parse update ";
        // 4 Mi blanks plus the feed's own text push the body just past 4 MiB.
        QTest::newRow("over 4 MiB") << 200 << feed(QString(4 * 1024 * 1024, ' ')) << "ERROR:  Download larger than ";
        // The body declares an internal entity and uses it as a title. The check must end in a
        // parse error rather than offer an update titled with its expansion.
        QTest::newRow("entities") << 200 << "<!DOCTYPE rss [<!ENTITY t \"A\">]>" + feed(item("&t;", {platform() + " 340"}))
                                  << "ERROR: Failed to parse update ";
    }

    void failuresKeepEarlierList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        keepEarlier();
        HttpsResponse response{status, body, {}, {}, {}};
        // The 301 points at a path that serves a valid feed. requestCount staying 0 below shows
        // the redirect was never followed.
        if (status == 301)
            response.headers = {{"Location", server.url("/elsewhere.xml").toEncoded()}};
        server.serve("/release.xml", response);
        server.serve("/elsewhere.xml", HttpsResponse{200, feed(item("A", {platform() + " 340"})), {}, {}, {}});
        VelTest::LogCapture log;

        QUrl url = server.url("/release.xml");
        // The URL carries a password in its user info, and no log line may contain it.
        url.setUserInfo("reader:s3cret");
        QVERIFY(check(url));
        QCOMPARE(kept(), QStringList{"Earlier:335"});
        // The first seven characters, "ERROR: ", catch any error line, so exactly one error was
        // logged in all. The full text then says which one.
        QCOMPARE(log.matching(logged.left(7)).size(), 1);
        QVERIFY2(log.matching(logged).size() == 1, qPrintable(log.lines().join('\n')));
        QVERIFY(!log.contains("s3cret"));
        QCOMPARE(server.requestCount("/elsewhere.xml"), 0);
    }

    // Skipped after a good check kept it, a version stays skipped through a
    // failed check and the good one after it; the other update stays offered.
    void skippedVersionStaysSkipped()
    {
        const QString items = item("A", {platform() + " 335"}) + item("B", {platform() + " 340"});
        server.serve("/release.xml", HttpsResponse{200, feed(items), {}, {}, {}});
        QVERIFY(check(server.url("/release.xml")));
        QCOMPARE(kept(), (QStringList{"B:340", "A:335"}));
        // The skip is set only after a check that kept 340.
        VelHelper::Settings().setSkippedVersion("340");

        server.serve("/release.xml", HttpsResponse{404, {}, {}, {}, {}});
        // Even the failed check drops the skipped 340 from the earlier kept list, leaving A.
        QVERIFY(check(server.url("/release.xml")));
        QCOMPARE(kept(), QStringList{"A:335"});

        server.serve("/release.xml", HttpsResponse{200, feed(item("B", {platform() + " 340"})), {}, {}, {}});
        QVERIFY(check(server.url("/release.xml")));
        // The feed now holds only the skipped B, so nothing stays offered.
        QCOMPARE(kept(), QStringList());
    }

    void untrustedServerFails()
    {
        QTemporaryDir folder;
        // The identity is created in a temporary folder and is not signed by the CA trusted in
        // initTestCase.
        HttpsServer untrusted(HttpsServer::makeUntrustedIdentity(folder.path()));
        QVERIFY(untrusted.start());
        untrusted.serve("/release.xml", HttpsResponse{200, feed(item("A", {platform() + " 340"})), {}, {}, {}});
        keepEarlier();
        VelTest::LogCapture log;

        // A TLS failure still ends the check with exactly one done(). The earlier list stays and
        // exactly one error line is logged.
        QVERIFY(check(untrusted.url("/release.xml")));
        QCOMPARE(kept(), QStringList{"Earlier:335"});
        QVERIFY(!log.matching("INFO: ").isEmpty());
        QCOMPARE(log.matching("ERROR:  ").size(), 1);
    }
};

int main(int argc, char** argv)
{
    // The locale is set before the application object exists; requestCarriesQueryAndHeaders
    // expects the "lang=de_DE" it yields.
    qputenv("LC_ALL", "de_DE.UTF-8");
    VelTest::setAgentIdentity();
    QCoreApplication app(argc, argv);
    TestUpdateService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updateservice.moc"
