/*
 * Tests the helper's HTTPS API worker end to end, over real TLS connections on the loopback port
 * 17210. A CoreDouble stands in for the agent core. Api runs the ApiWorker on its own thread,
 * routes each parsed request to a slot of the double, and routes the double's response signal
 * back. Each test can therefore check both the bytes a client reads and the calls the core
 * received. init resets the double before every test, but the worker is shared, so tests that
 * stop, restart or rebuild it must leave it listening on 17210 again. Some tests drive
 * ParkedRequests alone to check how request identifiers come round.
 */
#include "httpsclient.h"
#include "testsupport.h"

#include "api.h"
#include "helper.h"
#include "logging.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <numeric>

using VelHelper::ApiWorker;
using VelTest::HttpsClient;

// Sends `count` copies of `request` over one TLS connection to the API, up
// to 64 at a time, and reads their answers: many requests at little cost.
// Blocking, for a thread of its own while the test's thread answers them.
// Gives the number of answers read.
static int pipelined(quint16 port, const QByteArray& request, int count)
{
    // A failed write or an empty read ends the loop early, so the caller sees fewer answers than
    // `count`.
    VelTest::RawTlsClient client(port);
    QByteArray received;
    int answered = 0;
    // `sent` only moves ahead once every sent request is answered, so at most 64 wait at a time;
    // for `count` 150 the batches are 64, 64 and 22.
    for (int sent = 0; answered < count;) {
        if (sent == answered) {
            const QByteArray batch = request.repeated(qMin(64, count - sent));
            if (!client.write(batch))
                break;
            sent += batch.size() / request.size();
        }
        // An empty read is taken as the connection giving nothing more, and stops the loop rather
        // than waiting forever.
        const QByteArray got = client.read();
        if (got.isEmpty())
            break;
        // Answers may arrive split across reads, or several in one read, so bytes collect in
        // `received`. Each 7-byte last chunk both counts an answer and removes it. This only works
        // for chunked answers, such as the task status ones sent here.
        received += got;
        // Each answer ends with its last chunk.
        for (int end; (end = received.indexOf("\r\n0\r\n\r\n")) >= 0; ++answered)
            received.remove(0, end + 7);
    }
    return answered;
}

// Stands in for the agent core: records each request and answers it at once
// with `code` and `text`, or keeps it until answer() when `hold` is set.
class CoreDouble : public QObject
{
    Q_OBJECT

public:
    // Each request the core got, as its call name and arguments joined by '|', in arrival order.
    QStringList calls;
    // Identifiers kept unanswered while `hold` is set, in arrival order, for a later answer().
    QList<int> held;
    bool hold = false;
    // Code and text are read when answer() runs, for held requests too, so tests set them just
    // before answering.
    int code = 0;
    QString text = QStringLiteral("ok");

    // Answering an identifier the worker no longer waits for is how tests provoke its "Cannot
    // provide response" log line.
    void answer(int requestId) { emit response(requestId, code, text); }

public slots:
    // Records url before app, then args, taskId and heartbeat; routes_data and launchWithoutTaskId
    // (field 4 is the task id) rely on this order.
    void launch(int id, QString url, QString app, QString args, QString taskId, int heartbeat)
    {
        record(id, QStringList{"launch", url, app, args, taskId, QString::number(heartbeat)}.join('|'));
    }
    void heartbeat(int id, QString taskId) { record(id, "heartbeat|" + taskId); }
    void status(int id, QString taskId, bool heartbeatRequested)
    {
        // A null task id, the all-tasks form, is recorded as "<all>" so it is told apart from an
        // empty one.
        record(id, QStringList{"status", taskId.isNull() ? "<all>" : taskId, heartbeatRequested ? "1" : "0"}.join('|'));
    }

signals:
    void response(int requestId, int resultCode, QString resultText);

private:
    // Runs in the test's thread, where the double lives. With `hold` clear, the answer is emitted
    // from inside the slot, as soon as the event loop delivers the request.
    void record(int id, const QString& call)
    {
        calls << call;
        if (hold)
            held << id;
        else
            answer(id);
    }
};

// The worker on a thread of its own, wired to the double the way the
// controller wires it to the application object.
struct Api
{
    QThread thread;
    ApiWorker* worker;

    // Takes the bundle flag and keep-alives from the application and moves the worker before
    // wiring, so its request signals reach the double queued across threads.
    Api(const VelHelper::HelperApp* app, CoreDouble* core)
        : worker(new ApiWorker(app->isBundle(), app->keepAlives()))
    {
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &ApiWorker::launchRequest, core, &CoreDouble::launch);
        QObject::connect(worker, &ApiWorker::heartbeatRequest, core, &CoreDouble::heartbeat);
        QObject::connect(worker, &ApiWorker::taskStatusRequest, core, &CoreDouble::status);
        // Answers return through the helper's connectAnswers, the path the controller uses.
        VelHelper::connectAnswers(core, &CoreDouble::response, worker);
        thread.start();
        // Start is queued and returns at once; callers wait for the listening log line or for
        // listensOn before connecting.
        start();
    }
    // Joining the thread fires finished, which deletes the worker and its listener, so a new Api
    // can take the same port.
    ~Api()
    {
        thread.quit();
        thread.wait();
    }
    // Queued, so a test must wait for its effect; a second start while listening keeps the
    // listener, as portSearch checks.
    void start() { QMetaObject::invokeMethod(worker, &ApiWorker::start); }
    // Returns only after the worker's stop has run on its thread.
    void stop() { QMetaObject::invokeMethod(worker, &ApiWorker::stop, Qt::BlockingQueuedConnection); }
};

class TestApi : public QObject
{
    Q_OBJECT

public:
    explicit TestApi(VelHelper::HelperApp* app)
        : app(app)
    {
    }

private:
    VelHelper::HelperApp* app;
    CoreDouble core;
    QScopedPointer<Api> api;

    // For "404 Not Found", 13 bytes, it gives "d\r\n404 Not Found\r\n0\r\n\r\n" after the blank
    // line that ends the headers.
    static QByteArray chunked(const QByteArray& body)
    {
        return "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n";
    }

    // X-Powered-By appears only on the version answer and on status bodies passed through as is.
    static QByteArray jsonAnswer(const QByteArray& status, const QByteArray& body, bool poweredBy = false)
    {
        return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
            + (poweredBy ? "X-Powered-By: Velmarion\r\n" : "") + chunked(body);
    }

    static QByteArray versionAnswer()
    {
        return jsonAnswer("200 OK", "{\"version\": {\"apiMax\": 1, \"version\": \"1.2.1\", \"build\": \"334\"}}", true);
    }

    // A finished TLS handshake stands for a running listener; with nothing on the port the client
    // cannot encrypt.
    static bool listensOn(quint16 port)
    {
        HttpsClient client(port);
        return client.isEncrypted();
    }

    // Sends `count` copies of `request`, shared by four connections that
    // pipeline them, with the event loop running, so the double answers each at
    // once. Gives the number of answers read.
    static int requestsOnFourConnections(const QByteArray& request, int count)
    {
        // One count per connection; each thread writes only its own slot.
        std::vector<int> answers(4);
        std::vector<std::unique_ptr<QThread>> connections;
        QEventLoop allDone;
        int done = 0;
        for (int i = 0; i < 4; ++i) {
            // Splits `count` as evenly as it goes: 65534 gives 16384, 16384, 16383 and 16383.
            const int share = count / 4 + (i < count % 4);
            connections.emplace_back(QThread::create([&answers, i, request, share] {
                answers[i] = pipelined(17210, request, share);
            }));
            // With `allDone` as context, the lambda runs in the test's thread, so `done` is
            // counted without a race.
            QObject::connect(connections.back().get(), &QThread::finished, &allDone, [&] {
                if (++done == 4)
                    allDone.quit();
            });
            connections.back()->start();
        }
        // The test's thread must run an event loop while the threads block, or the double, which
        // lives here, would never see a request.
        allDone.exec();
        // Joins each thread before the unique_ptrs destroy them, since destroying a still running
        // QThread is fatal.
        for (const auto& connection : connections)
            connection->wait();
        return std::accumulate(answers.begin(), answers.end(), 0);
    }

    // Waits until the worker has taken `count` requests to the core.
    void waitForCalls(int count) { QTRY_COMPARE(core.calls.size(), count); }

private slots:
    void initTestCase()
    {
        VelHelper::logSink()->setVerbosityLevel(VelHelper::LogTrace);
        // The worker serves the panel from www; index.html is the 12-byte file the "file" row
        // expects.
        QVERIFY(QDir().mkpath("www"));
        QVERIFY(VelTest::writeFile("www/index.html", "<p>panel</p>"));
        api.reset(new Api(app, &core));
        QTRY_VERIFY(VelTest::logText().contains("INFO: Listening on port 127.0.0.1:17210 "));
    }

    void init()
    {
        // The double outlives every test; clearing it keeps held identifiers, codes and texts from
        // leaking into the next test.
        core.calls.clear();
        core.held.clear();
        core.hold = false;
        core.code = 0;
        core.text = "ok";
    }

    // One connection carries several answers, each ended by exactly one last chunk.
    void versionAndPreflightOnOneConnection()
    {
        // All three exchanges share one connection, so each answer must end exactly where the next
        // begins.
        HttpsClient client(17210);
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
        // A preflight answers 204 with no body and no chunk, and echoes the request's Origin
        // rather than "*".
        QCOMPARE(client.exchange("OPTIONS /any/path HTTP/1.1\r\nHost: x\r\nOrigin: https://page.test\r\n\r\n"),
                 QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://page.test\r\n"
                            "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 30\r\n"
                            "Access-Control-Allow-Headers: content-type, accept\r\n\r\n"));
        // Method and path are matched without regard to case.
        QCOMPARE(client.exchange("get /API/V1/VERSION HTTP/1.1\r\nHost: x\r\n\r\n"), versionAnswer());
    }

    void errors_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n" + chunked("404 Not Found");
        QTest::newRow("other api version") << QByteArray("GET /api/v2/version") << notFound;
        QTest::newRow("unknown route") << QByteArray("GET /api/v1/status") << notFound;
        QTest::newRow("api alone") << QByteArray("GET /api") << notFound;
        QTest::newRow("post version") << QByteArray("POST /api/v1/version") << notFound;
        QTest::newRow("post file") << QByteArray("POST /index.html") << notFound;
        QTest::newRow("delete") << QByteArray("DELETE /api/v1/config")
                                << "HTTP/1.1 405 Method Not Allowed\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\n"
                                       + chunked("405 Method Not Allowed");
        QTest::newRow("connect") << QByteArray("CONNECT 127.0.0.1:443")
                                 << "HTTP/1.1 405 Method Not Allowed\r\nAccess-Control-Allow-Origin: *\r\n"
                                    "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\n"
                                        + chunked("405 Method Not Allowed");
        // A target without a leading slash is answered as a server error, not as not-found.
        QTest::newRow("no slash") << QByteArray("GET x")
                                  << "HTTP/1.1 500 Server Error\r\nAccess-Control-Allow-Origin: *\r\n"
                                         + chunked("500 Internal Server Error");
        // Files come with Content-Length and no CORS header, unlike API answers.
        QTest::newRow("file") << QByteArray("GET /index.html")
                              << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\n"
                                            "<p>panel</p>");
    }

    void errors()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        HttpsClient client(17210);
        // The version exchange after each row shows the connection still works after an error.
        QCOMPARE(client.exchange(request + " HTTP/1.1\r\nHost: x\r\n\r\n"), answer);
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
    }

    void routes_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("call");
        QTest::newRow("heartbeat") << HttpsClient::get("/api/v1/tasks/abc/heartbeat") << "heartbeat|abc";
        QTest::newRow("status keeps case") << HttpsClient::get("/api/v1/tasks/ABC") << "status|ABC|0";
        // A `heartbeat` key with an empty value is enough to ask for a heartbeat.
        QTest::newRow("status with keep-alive") << HttpsClient::get("/api/v1/tasks/abc?heartbeat=") << "status|abc|1";
        QTest::newRow("all tasks") << HttpsClient::get("/api/v1/tasks") << "status|<all>|0";
        QTest::newRow("trailing slash") << HttpsClient::get("/api/v1/tasks/") << "status|<all>|0";
        // A third segment other than heartbeat falls back to the all-tasks status and drops the
        // task id.
        QTest::newRow("other third segment") << HttpsClient::get("/api/v1/tasks/abc/other") << "status|<all>|0";
        // "//" and "." collapse, and "x/.." cancels out, before routing.
        QTest::newRow("normalised") << HttpsClient::get("/api//v1/./tasks/x/../abc/heartbeat") << "heartbeat|abc";
        // Segments are decoded after the split, as a page's encodeURIComponent wrote them.
        QTest::newRow("escaped slash") << HttpsClient::get("/api/v1/tasks/page%2F7/heartbeat") << "heartbeat|page/7";
        // Since decoding follows the split, a decoded "/.." stays inside the task id and is never
        // normalised away.
        QTest::newRow("escaped slash status") << HttpsClient::get("/api/v1/tasks/a%2F..%2Fb") << "status|a/../b|0";
        QTest::newRow("escaped dots") << HttpsClient::get("/api/v1/tasks/%2E%2E/heartbeat") << "heartbeat|..";
        QTest::newRow("escaped route") << HttpsClient::get("/api/v1/%74asks/a%20b") << "status|a b|0";
        // An invalid escape is left as written.
        QTest::newRow("malformed escape") << HttpsClient::get("/api/v1/tasks/50%off/heartbeat") << "heartbeat|50%off";
        QTest::newRow("launch query")
            << HttpsClient::get("/api/v1/launch?app=Demo&url=https%3A%2F%2Fm.test%2Fm.xml&cla=-a+%22b%22&taskId=t1&heartbeat=30")
            << "launch|https://m.test/m.xml|Demo|-a \"b\"|t1|30";
        // A negative or non-numeric heartbeat becomes 0.
        QTest::newRow("negative heartbeat") << HttpsClient::get("/api/v1/launch?taskId=t&heartbeat=-5") << "launch||||t|0";
        QTest::newRow("bad heartbeat") << HttpsClient::get("/api/v1/launch?taskId=t&heartbeat=abc") << "launch||||t|0";
        // A query key wins over the same key in the body, while keys found only in the body still
        // count; the lower-case method is accepted.
        QTest::newRow("query before body")
            << QByteArray("post /api/v1/launch?app=Q HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\napp=B&url=U&taskId=t")
            << "launch|U|Q||t|0";
        // A value ends at a decoded NUL, so what follows is dropped.
        QTest::newRow("cut at NUL") << HttpsClient::get("/api/v1/launch?taskId=ab%00..%2Fx") << "launch||||ab|0";
        const QByteArray longArgs(3000, 'x');
        // 13 is the length of "taskId=t&cla=", so Content-Length covers the whole 3013-byte body.
        QTest::newRow("long body value")
            << "PUT /api/v1/launch HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(longArgs.size() + 13)
                   + "\r\n\r\ntaskId=t&cla=" + longArgs
            << "launch|||" + QString(longArgs) + "|t|0";
    }

    void routes()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, call);
        HttpsClient client(17210);
        const QByteArray answer = client.exchange(request);
        // Exactly one call, with every field as the row expects.
        QCOMPARE(core.calls, QStringList{call});
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    }

    // A browser's navigation (a link, a form, location.href, a frame) never
    // acts on tasks: it reaches the agent without the user's consent to a
    // page using this machine's network. Scripts and non-browsers are served.
    void navigationsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<bool>("refused");
        const QByteArray launch = "/api/v1/launch?app=a&url=https%3A%2F%2Fm.test%2Fm.xml&taskId=t";
        const QByteArray navigation = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
        QTest::newRow("launch by navigation") << launch << navigation << true;
        QTest::newRow("heartbeat by navigation") << QByteArray("/api/v1/tasks/t/heartbeat") << navigation << true;
        QTest::newRow("status by navigation") << QByteArray("/api/v1/tasks/t") << navigation << true;
        QTest::newRow("list by navigation") << QByteArray("/api/v1/tasks") << navigation << true;
        // The mode alone, in any letter case, is refused.
        QTest::newRow("mode alone") << launch << QByteArray("Sec-Fetch-Mode: Navigate\r\n") << true;
        // A frame-like destination is refused even when the mode is not navigate.
        for (const QByteArray destination : {"document", "iframe", "frame", "embed", "object"})
            QTest::newRow(destination) << launch << "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: " + destination + "\r\n"
                                       << true;
        QTest::newRow("fetch") << launch << QByteArray("Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n") << false;
        QTest::newRow("same origin")
            << launch << QByteArray("Sec-Fetch-Mode: same-origin\r\nSec-Fetch-Dest: empty\r\n") << false;
        QTest::newRow("no browser") << launch << QByteArray() << false;
        // Routes that touch no task are served to navigations.
        QTest::newRow("version by navigation") << QByteArray("/api/v1/version") << navigation << false;
        QTest::newRow("panel by navigation") << QByteArray("/index.html") << navigation << false;
    }

    void navigationsAreRefused()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, headers);
        QFETCH(bool, refused);
        HttpsClient client(17210);
        const QByteArray answer = client.exchange(HttpsClient::get(target, "Origin: https://page.test\r\n" + headers));
        if (refused) {
            QCOMPARE(answer, "HTTP/1.1 403 Forbidden\r\nAccess-Control-Allow-Origin: https://page.test\r\n"
                                 + chunked("403 Forbidden"));
            // A refused request never reaches the core.
            QCOMPARE(core.calls, QStringList());
        } else {
            QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
        }
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
    }

    void launchWithoutTaskId()
    {
        HttpsClient client(17210);
        core.hold = true;
        client.send(HttpsClient::get("/api/v1/launch?app=a"));
        waitForCalls(1);
        // Field 4 of the recorded launch call is the task id the worker passed on.
        const QString taskId = core.calls.first().section('|', 4, 4);
        // With no taskId given, the worker makes one in lower-case UUID form.
        QVERIFY2(QRegularExpression("^[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}$").match(taskId).hasMatch(), qPrintable(taskId));
        // The answer's task id is taken from the core's text, so the generated one is sent back.
        core.text = taskId;
        core.answer(core.held.first());
        // An empty exchange sends nothing and only reads the pending answer.
        QCOMPARE(client.exchange(QByteArray()),
                 jsonAnswer("200 OK", "{\"data\": {\"code\": 0, \"taskId\": \"" + taskId.toUtf8() + "\"}}"));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("answer");
        // A nonzero launch code becomes a 500 whose JSON holds the code and the core's text as
        // msg.
        QTest::newRow("launch failed") << QByteArray("/api/v1/launch?taskId=t") << 2001 << "Manifest not obtained"
                                       << jsonAnswer("500 Server Error", "{\"data\": {\"code\": 2001, \"msg\": \"Manifest not obtained\"}}");
        // The text is escaped as a JSON string: the quote, the backslash and the newline each take
        // their escaped form.
        QTest::newRow("quote in task id") << QByteArray("/api/v1/launch?taskId=a%22b") << 0 << "a\"b\\\n"
                                          << jsonAnswer("200 OK", "{\"data\": {\"code\": 0, \"taskId\": \"a\\\"b\\\\\\n\"}}");
        QTest::newRow("heartbeat") << QByteArray("/api/v1/tasks/t/heartbeat") << 0 << "ok"
                                   << jsonAnswer("200 OK", "{\"data\": {\"code\": 0, \"msg\": \"ok\"}}");
        QTest::newRow("heartbeat no task") << QByteArray("/api/v1/tasks/t/heartbeat") << 2000 << "no task"
                                           << jsonAnswer("500 Server Error", "{\"data\": {\"code\": 2000, \"msg\": \"no task\"}}");
        // A status with code 0 passes the core's text through unescaped as the body; % sequences
        // are not treated as format codes.
        QTest::newRow("status as is") << QByteArray("/api/v1/tasks/t") << 0 << "{\"stdout\":\"100% %s %d\\u0001\"}"
                                      << jsonAnswer("200 OK", "{\"stdout\":\"100% %s %d\\u0001\"}", true);
        // Code 404 gives a plain 404; any other nonzero status code gives a plain 500.
        QTest::newRow("status missing") << QByteArray("/api/v1/tasks/t") << 404 << "{}"
                                        << "HTTP/1.1 404 Not Found\r\nAccess-Control-Allow-Origin: *\r\n" + chunked("404 Not Found");
        QTest::newRow("status other code") << QByteArray("/api/v1/tasks/t") << 450 << "{}"
                                           << "HTTP/1.1 500 Server Error\r\nAccess-Control-Allow-Origin: *\r\n"
                                                  + chunked("500 Internal Server Error");
    }

    void answers()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QByteArray, answer);
        core.code = code;
        core.text = text;
        HttpsClient client(17210);
        // Code and text are set before the request, since the double answers from inside its slot.
        QCOMPARE(client.exchange(HttpsClient::get(target)), answer);
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
    }

    void fiveWaitAtMost()
    {
        core.hold = true;
        QList<QSharedPointer<HttpsClient>> waiting;
        for (int i = 0; i < 5; ++i) {
            waiting << QSharedPointer<HttpsClient>::create(17210);
            waiting.last()->send(HttpsClient::get("/api/v1/launch?taskId=t" + QByteArray::number(i)));
            // Waiting after each send makes sure all five are parked before the next client
            // connects.
            waitForCalls(i + 1);
        }
        HttpsClient refused(17210);
        // With five parked, launch and heartbeat are refused with 429 and the task list with 503,
        // and none of them reaches the core.
        QCOMPARE(refused.exchange(HttpsClient::get("/api/v1/launch?taskId=t6")),
                 "HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: *\r\n" + chunked("429 Too Many Requests"));
        QCOMPARE(refused.exchange(HttpsClient::get("/api/v1/tasks/t1/heartbeat")),
                 "HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: *\r\n" + chunked("429 Too Many Requests"));
        QCOMPARE(refused.exchange(HttpsClient::get("/api/v1/tasks")),
                 "HTTP/1.1 503 Server Error\r\nAccess-Control-Allow-Origin: *\r\n" + chunked("503 Service Unavailable"));
        QVERIFY(VelTest::logText().contains("ERROR: Too many launch requests queued -- rejecting with 429 "));

        // Answering one held launch frees a place, so the task list then reaches the core as the
        // sixth call.
        core.text = "t2";
        core.answer(core.held.at(2));
        QCOMPARE(waiting.at(2)->exchange(QByteArray()),
                 jsonAnswer("200 OK", "{\"data\": {\"code\": 0, \"taskId\": \"t2\"}}"));
        refused.send(HttpsClient::get("/api/v1/tasks"));
        waitForCalls(6);
        for (int id : core.held)
            core.answer(id);
        QVERIFY(!refused.exchange(QByteArray()).isEmpty());
    }

    void clientGoneBeforeAnswer()
    {
        core.hold = true;
        {
            HttpsClient client(17210);
            client.send(HttpsClient::get("/api/v1/launch?taskId=gone"));
            waitForCalls(1);
        }
        // The close reaches the worker within a poll round; the late answer then finds no request.
        QTest::qWait(300);
        // The answer comes after its connection is gone, so the worker logs that it cannot deliver
        // it.
        core.answer(core.held.first());
        const QString line = "ERROR: Cannot provide response for requestId " + QString::number(core.held.first()) + " ";
        QTRY_VERIFY(VelTest::logText().contains(line));
    }

    // The bookkeeping alone, through two rounds of identifiers: an
    // identifier in use is passed over, that of a request released without its
    // answer until that answer comes, which then reaches no request.
    void identifiersComeRound()
    {
        using VelHelper::ApiRequestState;
        VelHelper::ParkedRequests parked;
        // Uses `count` identifiers, each answered and released, so they are free again in the next
        // round.
        const auto answeredAndWritten = [&parked](int count) {
            for (int i = 0; i < count; ++i) {
                ApiRequestState* state = parked.park(ApiRequestState::TaskStatus);
                QVERIFY(parked.answer(state->requestId, 0, "ok"));
                parked.release(state);
            }
        };
        // Identifier 1 is released unanswered and stays awaited; 2 is waiting; 3 is answered but
        // not yet released.
        parked.release(parked.park(ApiRequestState::Launch));
        ApiRequestState* waiting = parked.park(ApiRequestState::Heartbeat);
        ApiRequestState* ready = parked.park(ApiRequestState::TaskStatus);
        QCOMPARE(ready->requestId, 3);
        QVERIFY(parked.answer(3, 0, "ready, not yet written"));
        // Uses 4 to 65535, the end of the first round.
        answeredAndWritten(65535 - 3);

        // Identifiers 1, 2 and 3 are passed over as awaited or in use, so the round resumes at 4.
        ApiRequestState* next = parked.park(ApiRequestState::Launch);
        QCOMPARE(next->requestId, 4);
        // The late answer for 1 gives false and changes neither request in use nor the text stored
        // for 3.
        QVERIFY(!parked.answer(1, 0, "page-B-task"));
        QVERIFY(!next->responseReady && !waiting->responseReady);
        QCOMPARE(ready->resultText, "ready, not yet written");

        parked.release(ready);
        QVERIFY(parked.answer(4, 0, "ok"));
        parked.release(next);
        answeredAndWritten(65535 - 4);
        // The answer to 1 freed it, so 1 comes first; 2 is still held by `waiting`, so 3 follows.
        QCOMPARE(parked.park(ApiRequestState::Launch)->requestId, 1);
        QCOMPARE(parked.park(ApiRequestState::Launch)->requestId, 3);
    }

    // When next to every identifier awaits its answer, requests are refused
    // rather than given one in use; an answer makes room again.
    void everyIdentifierAwaited()
    {
        using VelHelper::ApiRequestState;
        VelHelper::ParkedRequests parked;
        QSet<int> awaited;
        // Each identifier is handed out and released unanswered, so each stays awaited until
        // full() stops the loop.
        for (int i = 0; i < 65535 && !parked.full(); ++i) {
            ApiRequestState* abandoned = parked.park(ApiRequestState::Launch);
            awaited << abandoned->requestId;
            parked.release(abandoned);
        }
        QVERIFY(parked.full());
        // full() holds back a few identifiers, fewer than ten, rather than handing out the very
        // last one.
        QVERIFY(awaited.size() > 65535 - 10);
        // The answer reaches no request, so answer() gives false, yet it frees that identifier and
        // ends full().
        QVERIFY(!parked.answer(*awaited.begin(), 8000, "no runner"));
        QVERIFY(!parked.full());
        // The freed identifier is not handed out at once; the new request gets one that was never
        // awaited.
        QVERIFY(!awaited.contains(parked.park(ApiRequestState::Launch)->requestId));
    }

    // Identifiers come round while the core still works on a request whose
    // page has gone: its answer reaches no later request, whatever identifier
    // that one is given, and that request gets its own answer.
    void abandonedAnswerReachesNoOtherRequest()
    {
        core.hold = true;
        {
            HttpsClient pageB(17210);
            pageB.send(HttpsClient::get("/api/v1/launch?taskId=page-B-task"));
            waitForCalls(1);
        }
        // Page B's connection is closed while its launch is held, so this identifier stays
        // awaited.
        const int abandoned = core.held.first();

        // The rest of the round of identifiers 1 to 65535, on four
        // connections; quiet, or the log would take most of the time.
        core.hold = false;
        // Info level silences the per-request trace lines; trace is restored right after for later
        // tests.
        VelHelper::logSink()->setVerbosityLevel(VelHelper::LogInfo);
        const int round = 65535 - 1;
        // 65534 task status requests, answered at once, take the identifiers through the rest of
        // the round, so page A's launch comes after they wrap.
        const int answered = requestsOnFourConnections(HttpsClient::get("/api/v1/tasks/nx"), round);
        VelHelper::logSink()->setVerbosityLevel(VelHelper::LogTrace);
        QCOMPARE(answered, round);

        core.hold = true;
        HttpsClient pageA(17210);
        pageA.send(HttpsClient::get("/api/v1/launch?taskId=page-A-task"));
        waitForCalls(round + 2);
        const int own = core.held.last();
        core.text = "page-B-task";
        // Page B's late answer is only logged as undeliverable, whatever identifier page A was
        // given.
        core.answer(abandoned);
        QTRY_VERIFY(VelTest::logText().contains("ERROR: Cannot provide response for requestId "
                                                + QString::number(abandoned) + " "));
        core.text = "page-A-task";
        core.answer(own);
        QCOMPARE(pageA.exchange(QByteArray()),
                 jsonAnswer("200 OK", "{\"data\": {\"code\": 0, \"taskId\": \"page-A-task\"}}"));
    }

    void stopDropsWaitingRequests()
    {
        core.hold = true;
        HttpsClient client(17210);
        client.send(HttpsClient::get("/api/v1/tasks/t/heartbeat"));
        // A request line without its headers, so this connection is still being read when the
        // worker stops.
        HttpsClient halfway(17210);
        halfway.send("GET /api/v1/version HTTP/1.1\r\n");
        waitForCalls(1);
        // Stop closes both the parked connection and the half-read one, and also the listener.
        api->stop();
        QVERIFY(client.waitForClose(2000));
        QVERIFY(halfway.waitForClose(2000));
        QVERIFY(!listensOn(17210));
        // The answer after stop finds no request and is logged.
        core.answer(core.held.first());
        QTRY_VERIFY(
            VelTest::logText().contains("Cannot provide response for requestId " + QString::number(core.held.first())));

        api->start();
        QTRY_VERIFY(listensOn(17210));
    }

    void portSearch()
    {
        // Stopped before the port is taken, so the search starts again from 17210.
        api->stop();
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 17210));
        const int before = VelTest::logText().size();
        api->start();
        QTRY_VERIFY(VelTest::logText().mid(before).contains("INFO: Listening on port 127.0.0.1:17211 "));
        // One try for the taken 17210, one for 17211.
        QCOMPARE(VelTest::logText().mid(before).count("INFO: Trying port"), 2);
        HttpsClient client(17211);
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());

        // A second start keeps the listener and logs nothing.
        const int listening = VelTest::logText().size();
        api->start();
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
        // No log line mentions a port, since the running listener is kept.
        QCOMPARE(VelTest::logText().mid(listening).count("port"), 0);

        api->stop();
        QList<QSharedPointer<QTcpServer>> holders;
        // With 17210 held by `holder` and 17211 to 17219 held here, every port the search tries is
        // taken.
        for (quint16 port = 17211; port < 17220; ++port) {
            holders << QSharedPointer<QTcpServer>::create();
            QVERIFY(holders.last()->listen(QHostAddress::LocalHost, port));
        }
        const int allHeld = VelTest::logText().size();
        api->start();
        // Ten tries, 17210 to 17219, and no listener when all of them fail.
        QTRY_COMPARE(VelTest::logText().mid(allHeld).count("INFO: Trying port"), 10);
        QVERIFY(!VelTest::logText().mid(allHeld).contains("Listening"));
        // The ports are freed, then stop and start run the search again so the worker ends back on
        // 17210.
        holders.clear();
        holder.close();
        api->stop();
        api->start();
        QTRY_VERIFY(listensOn(17210));
    }

    void controlPanelDisabled()
    {
        // Destroys the running worker and frees its port before a new one is built.
        api.reset();
        // Set only around building the Api: the offline line is already logged when construction
        // returns, and the panel stays off after the variable is unset.
        qputenv("VELMARION_HELPER_DISABLE_CONTROL_PANEL", "1");
        const int before = VelTest::logText().size();
        api.reset(new Api(app, &core));
        qunsetenv("VELMARION_HELPER_DISABLE_CONTROL_PANEL");
        QVERIFY(VelTest::logText().mid(before).contains("DEBUG: Control panel is offline "));
        QTRY_VERIFY(listensOn(17210));
        HttpsClient client(17210);
        // A disabled panel answers files with a plain 404 with Content-Length, while the API keeps
        // working.
        QCOMPARE(client.exchange(HttpsClient::get("/index.html")),
                 QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found"));
        QCOMPARE(client.exchange(HttpsClient::get("/api/v1/version")), versionAnswer());
    }

    // Joins the worker's thread while the double and the application still exist.
    void cleanupTestCase() { api.reset(); }
};

int main(int argc, char** argv)
{
    VelTest::setAgentIdentity();
    // The application comes before the test object, which keeps a pointer to it; Api reads its
    // settings from it.
    VelHelper::HelperApp app(argc, argv);
    TestApi test(&app);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_api.moc"
