/*
 * Drives VelHelper::Downloader against a local HTTPS server whose development authority is
 * trusted, and against StallingServer listeners that accept connections and then stall. Three
 * kinds of request are exercised. doDownload with a client id, kind and save path is answered
 * through downloadComplete to each connected Client, which keeps only completions for its own id.
 * doDownload with an AppcastUpdate is answered by done, and doDownload with a name and type by
 * fileDone. The tests check which requests share one transfer (counted by the server's
 * requestCount), what is saved or kept in memory, and what the log shows or must not show. The
 * server starts once in initTestCase and keeps every path served by earlier tests, so each test
 * uses addresses of its own.
 */
#include "downloader.h"
#include "httpsserver.h"
#include "localfile.h"
#include "logcapture.h"
#include "replybody.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using VelHelper::AppcastUpdate;
using VelHelper::Downloader;
using VelTest::HttpsResponse;
using VelTest::HttpsServer;
using VelTest::LogCapture;

namespace {

// A body with a newline and bytes that are not text, compared byte for byte after every save.
const QByteArray package = "PKG\nbinary\x01\x02 body\n";

// A plain response with the given status and body. The Location header is only added when a target
// is given, as the redirect rows need.
HttpsResponse answer(int status, const QByteArray& body, const QByteArray& location = QByteArray())
{
    HttpsResponse response;
    response.status = status;
    response.body = body;
    if (!location.isEmpty())
        response.headers = {{"Location", location}};
    return response;
}

// A response with delayMs of -1, which the stall test relies on to get no answer at all, so the
// client's time-out ends the request.
HttpsResponse silent()
{
    HttpsResponse response;
    response.delayMs = -1;
    return response;
}

// A TCP listener that takes connections and stalls them: `head` is all it
// ever sends once a request has arrived; nothing at all for an empty head,
// so a TLS client never sees its connection come up.
class StallingServer : public QTcpServer
{
public:
    // Each accepted socket is a child of the server, as QTcpServer makes it, and lives until the
    // server goes. With a head, every arrival of request bytes sends the head again, and nothing
    // more follows it.
    explicit StallingServer(const QByteArray& head = QByteArray())
    {
        connect(this, &QTcpServer::newConnection, this, [this, head] {
            QTcpSocket* socket = nextPendingConnection();
            if (!head.isEmpty())
                connect(socket, &QTcpSocket::readyRead, socket, [socket, head] { socket->write(head); });
        });
        // Listens on any free port of the loopback address; url() reads that port back with
        // serverPort.
        listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& scheme, const QString& path) const
    {
        return QUrl(QString("%1://127.0.0.1:%2%3").arg(scheme).arg(serverPort()).arg(path));
    }
};

// Records the completions meant for it, as a launch watcher would.
class Client : public VelHelper::DownloadClient
{
public:
    explicit Client(const QString& id)
        : id(id)
    {
    }

    // Every client is connected to the same downloadComplete signal, so each call is filtered by
    // uniqueId. The protected m_ fields are copied at that moment into path, data and redirected
    // for the tests to compare.
    void downloadComplete(bool success, QString errorString, QString uniqueId) override
    {
        if (uniqueId != id)
            return;
        ++completions;
        ok = success;
        error = errorString;
        path = m_filePath;
        data = m_data;
        redirected = m_redirected;
    }

    const QString id;
    // How often this client was answered. Tests compare it to 1 to show that no answer was lost or
    // repeated.
    int completions = 0;
    bool ok = false;
    QString error;
    QString path;
    QByteArray data;
    bool redirected = false;
};

} // namespace

// Lets HttpsResponse serve as a QTest column and be fetched with QFETCH.
Q_DECLARE_METATYPE(HttpsResponse)

class TestDownloader : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    HttpsServer server;

    QString pathIn(const QString& name) const { return tmp.filePath(name); }

    // Connects anew on each call, so each Client goes through here once per test, or it would
    // count every completion twice. false asks for a saved file of kind zip. checksum defaults to
    // md5; copy and an empty string are used elsewhere.
    void requestPackage(Downloader& downloader, Client& client, const QString& urlPath, const QString& filePath,
                        const QString& checksum = "md5")
    {
        connect(&downloader, &Downloader::downloadComplete, &client, &VelHelper::DownloadClient::downloadComplete);
        downloader.doDownload(server.url(urlPath), false, client.id, "zip", checksum, filePath, &client);
    }

private slots:
    // The development authority must be trusted before any TLS request. /app/pkg.zip is served
    // here for every later test.
    void initTestCase()
    {
        VelTest::setAgentIdentity();
        HttpsServer::trustDevelopmentCa();
        QVERIFY(server.start());
        server.serve("/app/pkg.zip", answer(200, package));
    }

    void twoClientsShareOneTransfer()
    {
        Downloader downloader;
        Client first("task-1"), second("task-2");
        const LogCapture log;
        requestPackage(downloader, first, "/app/pkg.zip", pathIn("one.zip"));
        requestPackage(downloader, second, "/app/pkg.zip", pathIn("two.zip"));
        // The second request for the same address joins the first while the first is still
        // running.
        QVERIFY(log.contains("INFO: Download not ready yet "));
        QTRY_COMPARE(second.completions, 1);
        QCOMPARE(first.completions, 1);
        QVERIFY(first.ok && second.ok);
        QCOMPARE(first.path, pathIn("one.zip"));
        QCOMPARE(second.path, pathIn("two.zip"));
        QCOMPARE(VelTest::readFile(first.path).toLatin1(), package);
        QCOMPARE(VelTest::readFile(second.path).toLatin1(), package);
        // One server request for two clients shows that the transfer was shared and its file
        // reached both paths.
        QCOMPARE(server.requestCount("/app/pkg.zip"), 1);

        // Finished before: answered inside the call from a copy, no transfer.
        Client third("task-3");
        requestPackage(downloader, third, "/app/pkg.zip", pathIn("three.zip"));
        QCOMPARE(third.completions, 1);
        QVERIFY(third.ok);
        QCOMPARE(VelTest::readFile(pathIn("three.zip")).toLatin1(), package);
        QVERIFY(log.contains("INFO: Existing download in progress for "));
        QVERIFY(log.contains("INFO: Download already ready "));

        // Its file gone: fetched anew.
        QVERIFY(QFile::remove(pathIn("one.zip")));
        Client fourth("task-4");
        requestPackage(downloader, fourth, "/app/pkg.zip", pathIn("four.zip"));
        // The count rising to 2 below shows that the entry whose file was removed was not used.
        QVERIFY(log.contains("INFO: Past download was erased and we will re-download it: "));
        QTRY_COMPARE(fourth.completions, 1);
        QCOMPARE(server.requestCount("/app/pkg.zip"), 2);
    }

    // A copy that cannot be made (here: its folder is missing) is a failed
    // download, for a waiter and for a later request alike; a copy found
    // damaged later is forgotten with the package it came from.
    void copiesThatFailOrAreForgotten()
    {
        Downloader downloader;
        Client first("c-1"), waiter("c-2"), later("c-3"), copied("c-4"), fresh("c-5");
        const LogCapture log;
        requestPackage(downloader, first, "/app/pkg.zip", pathIn("first.zip"), "copy");
        // The waiter's folder does not exist, so its copy fails, while the first request, which
        // saved the file, succeeds.
        requestPackage(downloader, waiter, "/app/pkg.zip", pathIn("missing/waiter.zip"), "copy");
        QTRY_COMPARE(waiter.completions, 1);
        QVERIFY(first.ok);
        QVERIFY(!waiter.ok);
        requestPackage(downloader, later, "/app/pkg.zip", pathIn("missing/later.zip"), "copy");
        // A later request into a missing folder is answered inside the call too, and it fails.
        QCOMPARE(later.completions, 1);
        QVERIFY(!later.ok);
        QVERIFY(!later.error.isEmpty());
        // One copy error for each failed copy: the waiter's and the later request's.
        QCOMPARE(log.matching("ERROR: Could not copy the package ").size(), 2);

        requestPackage(downloader, copied, "/app/pkg.zip", pathIn("copied.zip"), "copy");
        QVERIFY(copied.ok);
        const int downloads = server.requestCount("/app/pkg.zip");
        // After forgetPackage on a copy's path, the next request is fetched anew: one more server
        // request than before.
        downloader.forgetPackage(pathIn("copied.zip"));
        requestPackage(downloader, fresh, "/app/pkg.zip", pathIn("fresh.zip"), "copy");
        QTRY_COMPARE(fresh.completions, 1);
        QVERIFY(fresh.ok);
        QCOMPARE(server.requestCount("/app/pkg.zip"), downloads + 1);
    }

    // A request nobody needs any more is answered at once; the transfer goes
    // on for the other request that waits for it, still saving where the
    // first asked (so that path is not handed back), and ends when none waits.
    void withdrawnRequestsLeaveTheTransferToOthers_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("withdrawn"); // 0: the first request, 1: its waiter
        QTest::newRow("first of two") << 2 << 0;
        QTest::newRow("waiter") << 2 << 1;
        QTest::newRow("the only one") << 1 << 0;
    }

    void withdrawnRequestsLeaveTheTransferToOthers()
    {
        QFETCH(int, requests);
        QFETCH(int, withdrawn);
        const QString urlPath = QString("/app/withdrawn-%1-%2.zip").arg(requests).arg(withdrawn);
        server.serve(urlPath, answer(200, package));
        Downloader downloader;
        const LogCapture log;
        Client first("w-1"), waiter("w-2");
        // Takes the first `requests` clients: both for the two-request rows, only `first` for the
        // last row.
        QList<Client*> clients = QList<Client*>{&first, &waiter}.mid(0, requests);
        const auto pathOf = [this](const Client* client) {
            // The data tag keeps each row's saved files apart in the shared temporary folder.
            return pathIn(client->id + "-" + QTest::currentDataTag() + ".zip");
        };
        for (Client* client : clients)
            requestPackage(downloader, *client, urlPath, pathOf(client));
        // `clients` is left with the requests that still wait.
        Client* gone = clients.takeAt(withdrawn);

        downloader.withdraw(gone, "nobody waits");
        QCOMPARE(gone->completions, 1);
        QVERIFY(!gone->ok);
        QCOMPARE(gone->error, QString("nobody waits"));
        // Only a withdrawn first request with a waiter behind it leaves the transfer saving to its
        // path. For "first of two" this is true, so it gets an empty path and its file exists at
        // the end. For "waiter" and "the only one" it is false, so the path it reports is its own
        // and no file is there.
        const bool stillSaved = gone == &first && !clients.isEmpty();
        QCOMPARE(gone->path, stillSaved ? QString() : pathOf(gone));
        // Answered once: withdrawing again, or the transfer's end, adds nothing.
        downloader.withdraw(gone, "again");
        for (Client* other : clients) {
            QTRY_COMPARE(other->completions, 1);
            QVERIFY(other->ok);
            QCOMPARE(VelTest::readFile(other->path).toLatin1(), package);
        }
        QCOMPARE(gone->completions, 1);
        QCOMPARE(QFile::exists(pathOf(gone)), stillSaved);

        // A transfer that ended with its last request is not joined.
        Client later("w-3");
        requestPackage(downloader, later, urlPath, pathOf(&later));
        QTRY_COMPARE(later.completions, 1);
        QVERIFY(later.ok);
        // For "the only one", the transfer ended with its withdrawal, so `later` starts a second
        // transfer and two such lines appear. In the other rows the finished transfer serves
        // `later`, and only the first request's line is there.
        QCOMPARE(log.matching("INFO: No existing download, will start a new download for ").size(),
                 clients.isEmpty() ? 2 : 1);
    }

    void manifestsStayInMemory()
    {
        server.serve("/manifest.xml", answer(200, "<helper version=\"1.0\">\n</helper>\n"));
        Downloader downloader;
        Client first("m-1"), second("m-2"), third("m-3");
        for (Client* client : {&first, &second, &third})
            connect(&downloader, &Downloader::downloadComplete, client, &VelHelper::DownloadClient::downloadComplete);
        // true with an empty checksum and save path asks for the body in memory. The second
        // request joins the first.
        downloader.doDownload(server.url("/manifest.xml"), true, first.id, "xml::manifest", QString(), QString(), &first);
        downloader.doDownload(server.url("/manifest.xml"), true, second.id, "xml::manifest", QString(), QString(), &second);
        QTRY_COMPARE(second.completions, 1);
        QCOMPARE(first.data, QByteArray("<helper version=\"1.0\">\n</helper>\n"));
        QCOMPARE(second.data, first.data);
        QCOMPARE(server.requestCount("/manifest.xml"), 1);
        // Its entry went with its last answer: nothing is kept per address.
        const LogCapture log;
        downloader.doDownload(server.url("/manifest.xml"), true, third.id, "xml::manifest", QString(), QString(), &third);
        QTRY_COMPARE(third.completions, 1);
        QCOMPARE(server.requestCount("/manifest.xml"), 2);
        // Checked against a log started after the first two answers, so only the third request's
        // lines count.
        QVERIFY(!log.contains("Existing download in progress for "));
    }

    void manifestAndPackageNeverShare()
    {
        HttpsResponse held = answer(200, package);
        // Held back 300 ms, so the manifest request is made while the package transfer is still
        // open and could have been joined.
        held.delayMs = 300;
        server.serve("/both", held);
        Downloader downloader;
        Client packageClient("as-package"), manifestClient("as-manifest");
        // A package without md5 at the address that another page gives as its manifest.
        requestPackage(downloader, packageClient, "/both", pathIn("both.zip"), QString());
        connect(&downloader, &Downloader::downloadComplete, &manifestClient,
                &VelHelper::DownloadClient::downloadComplete);
        downloader.doDownload(server.url("/both"), true, manifestClient.id, "xml::manifest", QString(), QString(),
                              &manifestClient);
        QTRY_COMPARE(packageClient.completions + manifestClient.completions, 2);
        QVERIFY(packageClient.ok && manifestClient.ok);
        QCOMPARE(packageClient.path, pathIn("both.zip"));
        QCOMPARE(manifestClient.data, package);
        // Two server requests: the same address taken as a package and as a manifest gets two
        // transfers.
        QCOMPARE(server.requestCount("/both"), 2);
    }

    void memoryBodiesAreCapped_data()
    {
        QTest::addColumn<HttpsResponse>("response");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QByteArray>("data");

        const int cap = VelHelper::MemoryBody::maxSize;
        // Exactly cap bytes ending with a newline. One more byte, in the next row, must fail with
        // no data.
        const QByteArray full = QByteArray(cap - 1, 'x') + '\n';
        QTest::newRow("at the cap") << answer(200, full) << true << full;
        QTest::newRow("one byte over") << answer(200, full + 'x') << false << QByteArray();
        // Far beyond the cap: the transfer ends there, not at the end of the body.
        HttpsResponse huge;
        huge.bodyFile = pathIn("huge.xml");
        QFile file(huge.bodyFile);
        // resize makes the file 1 GiB long without the test writing its bytes.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(qint64(1) << 30));
        QTest::newRow("1 GiB") << huge << false << QByteArray();
        // Asked for uncompressed bodies, a server's gzip is kept as sent.
        HttpsResponse gzip = answer(200, QByteArray::fromHex("1f8b0800000000000203cb48cdc9c9e7020020303a3606000000"));
        gzip.headers = {{"Content-Encoding", "gzip"}};
        QTest::newRow("gzip not inflated") << gzip << true << gzip.body;
    }

    void memoryBodiesAreCapped()
    {
        QFETCH(HttpsResponse, response);
        QFETCH(bool, success);
        QFETCH(QByteArray, data);

        // A path for each row, made from its tag with spaces replaced, so no row reuses another
        // row's response.
        const QString urlPath = "/memory/" + QString(QTest::currentDataTag()).replace(' ', '-');
        server.serve(urlPath, response);
        Downloader downloader;
        Client client("memory");
        connect(&downloader, &Downloader::downloadComplete, &client, &VelHelper::DownloadClient::downloadComplete);
        downloader.doDownload(server.url(urlPath), true, client.id, "xml::manifest", QString(), QString(), &client);
        // Up to 20 seconds, for the 1 GiB row.
        QTRY_COMPARE_WITH_TIMEOUT(client.completions, 1, 20000);
        QCOMPARE(client.ok, success);
        QCOMPARE(client.data, data);
        if (!success)
            QCOMPARE(client.error, QString("Download larger than 4194304 bytes"));
        // Checked on every row, not only on the gzip row.
        QCOMPARE(server.lastRequest(urlPath).headers.contains({"Accept-Encoding", "identity"}), true);
    }

    // Every kind at once, so the suite waits out the time-out only once.
    void stalledTransfersTimeOut()
    {
        // Accepts but never answers, so a TLS connection never completes its handshake.
        StallingServer notUp;
        // Sends headers that promise 1000 bytes and a few bytes of body, then nothing more, so the
        // transfer stalls partway through the body.
        StallingServer midBody("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial\n");
        server.serve("/stall/manifest.xml", silent());
        server.serve("/stall/update.zip", silent());

        Downloader downloader;
        Client manifest("manifest"), waiter("waiter"), notUpPackage("not-up"), midBodyPackage("mid-body");
        QList<bool> updateFailed;
        QString updateError;
        // Records whether the update's done signal reported an error, and its text.
        connect(&downloader, &Downloader::done, this, [&](AppcastUpdate, QNetworkReply::NetworkError code, QString text) {
            updateFailed << (code != QNetworkReply::NoError);
            updateError = text;
        });
        int images = 0;
        connect(&downloader, &Downloader::fileDone, this, [&] { ++images; });
        const LogCapture log;
        for (Client* c : {&manifest, &waiter}) {
            connect(&downloader, &Downloader::downloadComplete, c, &VelHelper::DownloadClient::downloadComplete);
            downloader.doDownload(server.url("/stall/manifest.xml"), true, c->id, "xml::manifest", QString(),
                                  QString(), c);
        }
        // One package over TLS to the listener that never answers, and one over plain HTTP to the
        // listener that stops partway through the body.
        for (auto [c, url] : {std::pair{&notUpPackage, notUp.url("https", "/p.zip")},
                              std::pair{&midBodyPackage, midBody.url("http", "/p.zip")}}) {
            connect(&downloader, &Downloader::downloadComplete, c, &VelHelper::DownloadClient::downloadComplete);
            downloader.doDownload(url, false, c->id, "zip", "md5", pathIn(c->id + ".zip"), c);
        }
        downloader.doDownload(server.url("/stall/update.zip"), AppcastUpdate());
        downloader.doDownload(midBody.url("http", "/image.png"), "image.png", 1);

        // Up to 40 seconds for the update's failure, then up to 10 more for the answers to all
        // four clients.
        QTRY_COMPARE_WITH_TIMEOUT(updateFailed.size(), 1, 40000);
        QTRY_COMPARE_WITH_TIMEOUT(manifest.completions + waiter.completions + notUpPackage.completions
                                      + midBodyPackage.completions,
                                  4, 10000);
        for (Client* c : {&manifest, &waiter, &notUpPackage, &midBodyPackage}) {
            QVERIFY2(!c->ok && c->error.contains("timed out"), qPrintable(c->id + ": " + c->error));
        }
        QVERIFY(updateFailed.first() && updateError.contains("timed out"));
        // The partial body of the mid-body package leaves no file behind.
        QVERIFY(!QFile::exists(pathIn("mid-body.zip")));
        // The image stall is only logged; fileDone never fires for it.
        QTRY_COMPARE(log.matching("ERROR:  image.png  failed:  Download timed out").size(), 1);
        QCOMPARE(images, 0);

        // The failed transfer left no entry: the next launch fetches anew.
        server.serve("/stall/manifest.xml", answer(200, "<helper version=\"1.0\"/>"));
        Client again("again");
        connect(&downloader, &Downloader::downloadComplete, &again, &VelHelper::DownloadClient::downloadComplete);
        downloader.doDownload(server.url("/stall/manifest.xml"), true, again.id, "xml::manifest", QString(), QString(),
                              &again);
        QTRY_COMPARE(again.completions, 1);
        QVERIFY(again.ok);
        QCOMPARE(server.requestCount("/stall/manifest.xml"), 2);
    }

    void launchOutcomes_data()
    {
        QTest::addColumn<HttpsResponse>("response");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("errorLine");

        // Logged both for the empty body and for the file address.
        const QString noNewline = "ERROR: reply->canReadLine() false for URL ";
        QTest::newRow("ok") << answer(200, package) << "https" << true << true << QString();
        QTest::newRow("one line") << answer(200, "no newline") << "https" << true << true << QString();
        QTest::newRow("empty") << answer(200, "") << "https" << true << false << noNewline;
        // Not followed, and no package.
        const QString redirected = "ERROR: Download of " + server.url("/outcome/").toString();
        QTest::newRow("302 empty") << answer(302, "", "/elsewhere") << "https" << true << false << redirected;
        QTest::newRow("301 page") << answer(301, "<html>\nmoved</html>", "/elsewhere") << "https" << true << false
                                  << redirected;
        // Error pages log a line that names the temporary folder, which is where the test makes
        // the save folder.
        QTest::newRow("404 page") << answer(404, "<html>\nnot here</html>") << "https" << true << false
                                  << "ERROR:  " + QDir::temp().path();
        QTest::newRow("large 404 page") << answer(404, "<html>\n" + QByteArray(1024 * 1024, 'x')) << "https" << true
                                        << false << "ERROR:  " + QDir::temp().path();
        QTest::newRow("cannot save") << answer(200, package) << "https" << false << false
                                     << "ERROR: Could not open ";
        // Passed on by the network layer as it stands: no size, the body runs
        // to the close.
        HttpsResponse negative = answer(200, package);
        negative.headers = {{"Content-Length", "-9223372036854775808"}, {"Connection", "close"}};
        QTest::newRow("negative length") << negative << "https" << true << true << QString();
        QTest::newRow("file scheme") << answer(200, package) << "file" << true << false << noNewline;
    }

    void launchOutcomes()
    {
        QFETCH(HttpsResponse, response);
        QFETCH(QString, scheme);
        QFETCH(bool, folderExists);
        QFETCH(bool, success);
        QFETCH(QString, errorLine);

        const QString urlPath = "/outcome/" + QString(QTest::currentDataTag()).replace(' ', '-');
        server.serve(urlPath, response);
        // Made under QDir::temp so that the 404 rows' log lines, which hold that path, can be
        // matched.
        QTemporaryDir folder(QDir::temp().filePath("pkgXXXXXX"));
        const QString filePath = folder.filePath(folderExists ? "pkg.zip" : "missing/pkg.zip");
        QUrl url = server.url(urlPath);
        if (scheme == "file") {
            // A file: address to a local file. The row expects it to fail and to leave no saved
            // file.
            QVERIFY(VelTest::writeFile(pathIn("local-secret"), "secret\n"));
            url = QUrl::fromLocalFile(pathIn("local-secret"));
        }

        Downloader downloader;
        Client client("task"), waiter("waiter");
        const LogCapture log;
        for (Client* c : {&client, &waiter}) {
            connect(&downloader, &Downloader::downloadComplete, c, &VelHelper::DownloadClient::downloadComplete);
            // Two clients, the second joining the first's transfer. Both must be told the same
            // outcome.
            downloader.doDownload(url, false, c->id, "zip", "md5", filePath, c);
        }
        QTRY_COMPARE(waiter.completions, 1);
        QCOMPARE(client.completions, 1);
        QCOMPARE(client.ok, success);
        QCOMPARE(waiter.ok, success);
        // status / 100 picks the class: 302 and 301 give 3, so those rows expect the redirect flag
        // and message, and 200 or 404 give 2 or 4.
        const bool redirected = response.status / 100 == 3;
        QCOMPARE(client.redirected, redirected);
        QCOMPARE(waiter.redirected, redirected);
        if (redirected)
            QCOMPARE(client.error, "Answered with a redirect (HTTP " + QString::number(response.status)
                                       + ") to /elsewhere, which is not followed");
        // A saved file exists exactly when the download succeeded. A failure leaves none, even
        // when the folder exists.
        QCOMPARE(QFile::exists(filePath), success);
        if (!errorLine.isEmpty())
            QCOMPARE(log.matching(errorLine).size(), 1);
        if (success)
            QCOMPARE(VelTest::readFile(filePath).toLatin1(), response.body);
        else if (scheme == "https") {
            // A failed transfer leaves no entry behind.
            Client again("again");
            requestPackage(downloader, again, urlPath, filePath);
            QTRY_COMPARE(again.completions, 1);
            QCOMPARE(server.requestCount(urlPath), 2);
        }
    }

    void untrustedCertificateFails()
    {
        // A server identity outside the trusted development authority. An empty path means it
        // could not be made.
        const QString identity = HttpsServer::makeUntrustedIdentity(tmp.path());
        QVERIFY(!identity.isEmpty());
        HttpsServer untrusted(identity);
        QVERIFY(untrusted.start());
        untrusted.serve("/pkg", answer(200, package));

        Downloader downloader;
        Client client("tls");
        const LogCapture log;
        connect(&downloader, &Downloader::downloadComplete, &client, &VelHelper::DownloadClient::downloadComplete);
        downloader.doDownload(untrusted.url("/pkg"), false, client.id, "zip", "md5", pathIn("tls.zip"), &client);
        QTRY_COMPARE(client.completions, 1);
        QVERIFY(!client.ok);
        QCOMPARE(log.matching("ERROR:  The certificate is self-signed, and untrusted ").size(), 1);
        // No request reached the server: the handshake failed before any HTTP was sent.
        QCOMPARE(untrusted.requestCount("/pkg"), 0);
    }

    void credentialsAreSentButNeverShown()
    {
        HttpsResponse secret = answer(200, package);
        // The test expects success with this credential set, so the credentials from the address
        // must reach the server.
        secret.basicAuth = "user:pass";
        server.serve("/secret.zip", secret);
        server.serve("/absent.zip", answer(404, "<html>\ngone</html>"));

        Downloader downloader;
        Client client("auth"), failing("auth-404");
        const LogCapture log;
        for (auto [c, path] : {std::pair{&client, "/secret.zip"}, std::pair{&failing, "/absent.zip"}}) {
            QUrl url = server.url(path);
            url.setUserInfo("user:p%2561ss"); // "a" encoded twice
            connect(&downloader, &Downloader::downloadComplete, c, &VelHelper::DownloadClient::downloadComplete);
            downloader.doDownload(url, false, c->id, "zip", "md5", pathIn(c->id), c);
        }
        QTRY_COMPARE(client.completions + failing.completions, 2);
        QVERIFY2(client.ok, qPrintable(client.error));
        QVERIFY(!failing.ok);
        // Neither the password nor a partly decoded form of it may appear in the failing request's
        // error.
        QVERIFY2(!failing.error.contains("p%") && !failing.error.contains("pass"), qPrintable(failing.error));
        const QString all = log.lines().join('\n');
        QVERIFY(all.contains("/absent.zip"));
        // The log names the failing path, but not the user, the password or its encoded forms.
        QVERIFY(!all.contains("user") && !all.contains("p%") && !all.contains("pass"));
    }

    void cookiesAreNeitherSentNorKept()
    {
        HttpsResponse tracking = answer(200, "<helper version=\"1.0\"/>\n");
        tracking.headers = {{"Set-Cookie", "track=page-a; Path=/"}};
        server.serve("/cookie/a.xml", tracking);
        HttpsServer other;
        QVERIFY(other.start());
        other.serve("/b.xml", answer(200, "<helper version=\"1.0\"/>\n"));
        other.serve("/update.zip", answer(200, package));

        Downloader downloader;
        Client first("page-a"), second("page-b");
        for (auto [c, url] : {std::pair{&first, server.url("/cookie/a.xml")}, std::pair{&second, other.url("/b.xml")}}) {
            connect(&downloader, &Downloader::downloadComplete, c, &VelHelper::DownloadClient::downloadComplete);
            downloader.doDownload(url, true, c->id, "xml::manifest", QString(), QString(), c);
            // Each request is waited for in turn, so the cookie would already be stored before the
            // second server is asked.
            QTRY_COMPARE(c->completions, 1);
        }
        int dones = 0;
        connect(&downloader, &Downloader::done, this, [&] { ++dones; });
        downloader.doDownload(other.url("/update.zip"), AppcastUpdate());
        QTRY_COMPARE(dones, 1);
        // Neither the other server's manifest request nor the update request carried a Cookie
        // header.
        for (const QString& path : {"/b.xml", "/update.zip"}) {
            for (const auto& header : other.lastRequest(path).headers)
                QVERIFY2(header.first.compare("Cookie", Qt::CaseInsensitive) != 0, header.second.constData());
        }
    }

    void updateDownloads()
    {
        server.serve("/updates/Helper-335.zip", answer(200, package));
        server.serve("/updates/moved.zip", answer(302, "<html>\nmoved</html>", "/x"));
        server.serve("/updates/", answer(200, package));
        Downloader downloader;
        int dones = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString title;
        connect(&downloader, &Downloader::done, this,
                [&](AppcastUpdate update, QNetworkReply::NetworkError code, QString) {
                    ++dones;
                    error = code;
                    title = update.getTitle();
                });
        AppcastUpdate update;
        update.setTitle("335");

        server.serve("/", answer(200, package));
        // The server's root with a password in its user info; / is served just above for it.
        QUrl withPassword = server.url("");
        withPassword.setUserInfo("user:s3cret");
        QVERIFY(VelTest::writeFile(pathIn("local-secret"), "secret\n"));
        const QUrl local = QUrl::fromLocalFile(pathIn("local-secret"));

        // The redirect counts as a finished download and is saved as sent. The address that ends
        // in a slash gets UnknownContentError, and the file address gets ProtocolUnknownError.
        const struct
        {
            QUrl url;
            QNetworkReply::NetworkError error;
        } cases[] = {{server.url("/updates/Helper-335.zip"), QNetworkReply::NoError},
                     {server.url("/updates/moved.zip"), QNetworkReply::NoError},
                     {server.url("/updates/"), QNetworkReply::UnknownContentError},
                     {withPassword, QNetworkReply::NoError},
                     {local, QNetworkReply::ProtocolUnknownError}};
        const LogCapture logged;
        for (const auto& c : cases) {
            dones = 0;
            downloader.doDownload(c.url, update);
            // isDownloading is true as soon as the call returns, and false once done has fired.
            QVERIFY(downloader.isDownloading());
            QTRY_COMPARE(dones, 1);
            QCOMPARE(error, c.error);
            QCOMPARE(title, QString("335"));
            QVERIFY(!downloader.isDownloading());
        }
        QCOMPARE(VelTest::readFile(VelHelper::LocalFile::getDownloadLocation("x/Helper-335.zip")).toLatin1(), package);
        // moved.zip holds the redirect's own page; its target is not fetched.
        QVERIFY(VelTest::readFile(VelHelper::LocalFile::getDownloadLocation("x/moved.zip")).contains("moved"));
        // Saved under the address without its password, which no line shows.
        const QString saved = Downloader::updateFileLocation(withPassword);
        // With no path in the address, the saved name ends in the host and port.
        QVERIFY2(saved.endsWith("/127.0.0.1:" + QString::number(server.port())), qPrintable(saved));
        QCOMPARE(VelTest::readFile(saved).toLatin1(), package);
        QVERIFY(!logged.lines().join('\n').contains("s3cret"));
        // Nothing is saved for the file address.
        QVERIFY(!QFile::exists(Downloader::updateFileLocation(local)));

        // Two at once: one answer, after the second.
        dones = 0;
        downloader.doDownload(server.url("/updates/Helper-335.zip"), update);
        downloader.doDownload(server.url("/updates/moved.zip"), update);
        QTRY_VERIFY(!downloader.isDownloading());
        // The wait of 50 ms after isDownloading turns false gives a late second done signal time
        // to be counted.
        QTest::qWait(50);
        QCOMPARE(dones, 1);

        const LogCapture log;
        dones = 0;
        downloader.doDownload(server.url("/updates/Helper-335.zip"), update);
        // cancel answers at once: done fires inside the call with OperationCanceledError, and one
        // error line is logged.
        downloader.cancel();
        QCOMPARE(dones, 1);
        QCOMPARE(error, QNetworkReply::OperationCanceledError);
        QVERIFY(!downloader.isDownloading());
        QCOMPARE(log.matching("ERROR: Download of ").size(), 1);
    }

    void fileDownloads()
    {
        // The bytes served as a.png. Data equal to them is marked 1 in `done`.
        const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452");
        server.serve("/img/a.png", answer(200, png));
        server.serve("/img/flat", answer(200, "no newline"));
        server.serve("/img/empty.png", answer(200, ""));
        // One byte over the memory cap, so no fileDone is expected for it.
        server.serve("/img/huge.png", answer(200, QByteArray(VelHelper::MemoryBody::maxSize + 1, 'x')));
        server.serve("/img/gone.png", answer(404, "<html>\ngone</html>"));
        Downloader downloader;
        QStringList done;
        connect(&downloader, &Downloader::fileDone, this, [&](QByteArray data, QString name, int type) {
            done << name + ":" + QString::number(type) + ":" + QString::number(data == png);
        });
        const LogCapture log;
        downloader.doDownload(server.url("/img/a.png"), "a.png", 7);
        downloader.doDownload(server.url("/img/flat"), "flat", 8);
        downloader.doDownload(server.url("/img/empty.png"), "empty.png", 9);
        downloader.doDownload(server.url("/img/huge.png"), "huge.png", 10);
        downloader.doDownload(server.url("/img/gone.png"), "gone.png", 11);
        // A qrc: address, which the expected list shows also gets no fileDone.
        downloader.doDownload(QUrl("qrc:/images/velmarion.png"), "qrc.png", 12);
        // Waits until the 404 has been fetched and logged, then 100 ms more for the other
        // requests, before comparing.
        QTRY_COMPARE(server.requestCount("/img/gone.png"), 1);
        QTRY_COMPARE(log.matching("ERROR:").size(), 1);
        QTest::qWait(100);
        done.sort();
        // Only the PNG and the one-line body arrive, each with the type it was asked with. The
        // empty body, the oversized one, the 404 and the qrc address give nothing.
        QCOMPARE(done, QStringList({"a.png:7:1", "flat:8:0"}));
        QVERIFY(log.contains("ERROR:  gone.png  failed: "));
    }
};

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
