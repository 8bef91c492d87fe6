/*
 * Runs the real agent program as a child process and checks its settings route over TLS: the
 * answer a fresh store gives, saves by POST or PUT from a form or the query, how values are reset
 * and clamped, log level and update interval taking effect, which Origin and Host pairs may use
 * the route, labels in the system language, and the route surviving a disabled panel. request
 * builds the raw HTTP text, and send opens one HttpsClient per call and parses the reply into an
 * HttpAnswer. Most tests share the one agent started by initTestCase, so settings saved by one
 * test carry into the next; tests that depend on a known value save it first. The language and
 * disabled-panel tests start their own Agent instead.
 */
#include "agentprocess.h"
#include "httpsclient.h"
#include "testsupport.h"

#include <QJsonObject>
#include <QtTest>

using VelTest::HttpsClient;

// The real agent program in the given system language.
struct Agent : VelTest::AgentProcess
{
    // Both variables are set before the base start is called, so the agent started there runs
    // under them; the extra one, when given, is set to "1".
    bool start(const QString& lang, const QString& extraVariable = QString())
    {
        setVariable("LANG", lang);
        if (!extraVariable.isEmpty())
            setVariable(extraVariable, "1");
        return AgentProcess::start();
    }
};

using Answer = VelTest::HttpAnswer;

class TestApiConfig : public QObject
{
    Q_OBJECT

    Agent agent;

    static QByteArray ownOrigin(const Agent& to) { return "https://127.0.0.1:" + QByteArray::number(to.port); }

    // A null `host` stands for the agent's own address as a browser names it,
    // an empty one for no Host header.
    static QByteArray request(const Agent& to, const QByteArray& method, const QByteArray& target,
                              const QByteArray& origin = QByteArray(), const QByteArray& form = QByteArray(),
                              const QByteArray& host = QByteArray())
    {
        QByteArray text = method + " " + target + " HTTP/1.1\r\n";
        if (host.isNull() || !host.isEmpty())
            text += "Host: " + (host.isNull() ? "127.0.0.1:" + QByteArray::number(to.port) : host) + "\r\n";
        // Only a null origin omits the header, so the literal text "null" is still sent as an
        // Origin value.
        if (!origin.isNull())
            text += "Origin: " + origin + "\r\n";
        // A null form sends no body headers at all, while an empty non-null form still sends the
        // form Content-Type with Content-Length: 0.
        if (!form.isNull())
            text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(form.size())
                + "\r\n";
        // The blank line ends the head; the form, if any, follows as the body.
        return text + "\r\n" + form;
    }

    static Answer send(const Agent& to, const QByteArray& method, const QByteArray& target,
                       const QByteArray& origin = QByteArray(), const QByteArray& form = QByteArray(),
                       const QByteArray& host = QByteArray())
    {
        // Each call opens a fresh connection, so one answer never carries over into the next call.
        HttpsClient client(to.port);
        return Answer::fromRaw(client.exchange(request(to, method, target, origin, form, host)));
    }

    static QJsonObject englishLabels()
    {
        // English labels as the agent answers them under C.UTF-8; the language test lays its
        // translated keys over these.
        return QJsonObject{
            {"velmarionHelperControlPanel", "Velmarion Helper Control Panel"}, {"sectionVersion", "Version"},
            {"version", "Version"}, {"sectionUpdates", "Updates"}, {"includeBetaBuilds", "Include Beta Builds"},
            {"updateUrlOverride", "Update URL Override"}, {"updateInterval", "Update Interval"},
            {"saveSettings", "Save Settings"}, {"saveSuccess", "Helper settings updated."},
            {"saveError", "Error updating Helper settings!"}, {"sectionLogger", "Logger"},
            {"logLocation", "Log Location"}, {"logLevel", "Log Level"}};
    }

private slots:
    void initTestCase() { QVERIFY(agent.start("C.UTF-8")); }

    void freshStoreAnswersDefaultsAndLabels()
    {
        // Compared byte for byte, so the indentation, newlines and the lone "," line must match
        // the agent's output exactly; on a fresh store logLevel is the string "4" and the interval
        // and URL are empty strings.
        const QByteArray body = "{\"config\": {\n"
                                "    \"includeBetaBuilds\": false,\n"
                                "    \"logLevel\": \"4\",\n"
                                "    \"logLocation\": \"" + agent.logFile().toUtf8() + "\",\n"
                                "    \"updateInterval\": \"\",\n"
                                "    \"updateUrlOverride\": \"\"\n"
                                "}\n"
                                ",\n"
                                "\"strings\": {\n"
                                "\"velmarionHelperControlPanel\": \"Velmarion Helper Control Panel\",\n"
                                "\"sectionVersion\": \"Version\",\n"
                                "\"version\": \"Version\",\n"
                                "\"sectionUpdates\": \"Updates\",\n"
                                "\"includeBetaBuilds\": \"Include Beta Builds\",\n"
                                "\"updateUrlOverride\": \"Update URL Override\",\n"
                                "\"updateInterval\": \"Update Interval\",\n"
                                "\"saveSettings\": \"Save Settings\",\n"
                                "\"saveSuccess\": \"Helper settings updated.\",\n"
                                "\"saveError\": \"Error updating Helper settings!\",\n"
                                "\"sectionLogger\": \"Logger\",\n"
                                "\"logLocation\": \"Log Location\",\n"
                                "\"logLevel\": \"Log Level\"\n"
                                "}}";
        HttpsClient client(agent.port);
        // The chunk size is hexadecimal, as chunked encoding requires; a body of 300 bytes would
        // be announced as "12c".
        QCOMPARE(client.exchange(request(agent, "GET", "/api/v1/config")),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                 "X-Powered-By: Velmarion\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n");
    }

    void saveStoresAllFour_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<QJsonObject>("stored");

        // Builds the four saved keys only; logLocation is added in the test itself because it
        // depends on the agent's log file.
        const auto stored = [](bool beta, const char* level, const char* interval, const char* url) {
            return QJsonObject{{"includeBetaBuilds", beta}, {"logLevel", level}, {"updateInterval", interval},
                               {"updateUrlOverride", url}};
        };
        QTest::newRow("all four, TRUE is true")
            << QByteArray("POST") << QByteArray("/api/v1/config")
            << QByteArray("includeBetaBuilds=TRUE&updateUrlOverride=https%3A%2F%2Ffeed.test%2Fa.xml&updateInterval=-1&logLevel=5")
            << stored(true, "5", "-1", "https://feed.test/a.xml");
        // Keys left out of a save are not kept from before: beta falls back to false, the level to
        // "0" (not the fresh-store "4") and the interval to empty.
        QTest::newRow("url alone resets the other three")
            << QByteArray("POST") << QByteArray("/api/v1/config") << QByteArray("updateUrlOverride=https://feed.test/b.xml")
            << stored(false, "0", "", "https://feed.test/b.xml");
        QTest::newRow("yes is not true") << QByteArray("POST") << QByteArray("/api/v1/config")
                                         << QByteArray("includeBetaBuilds=yes&logLevel=4") << stored(false, "4", "", "");
        // A level above the range is stored as "6", and PUT saves just as POST does.
        QTest::newRow("PUT clamps level 9") << QByteArray("PUT") << QByteArray("/api/v1/config")
                                            << QByteArray("logLevel=9") << stored(false, "6", "", "");
        // An interval of 10 seconds is stored as "30"; the settings come from the query string,
        // with no form.
        QTest::newRow("interval 10 becomes 30, from the query")
            << QByteArray("POST") << QByteArray("/api/v1/config?updateInterval=10&logLevel=4") << QByteArray()
            << stored(false, "4", "30", "");
    }

    void saveStoresAllFour()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, form);
        QFETCH(QJsonObject, stored);
        // logLocation is never sent in a save, yet it appears in every config answer.
        stored.insert("logLocation", agent.logFile());

        // An empty form is turned into a non-null "" so the request still carries Content-Type and
        // Content-Length: 0; for the query-only row this sends a zero-length form body.
        const Answer saved = send(agent, method, target, QByteArray(), form.isEmpty() ? QByteArray("") : form);
        QCOMPARE(saved.status, 200);
        QCOMPARE(saved.json().value("config").toObject(), stored);
        QCOMPARE(saved.json().value("strings").toObject(), englishLabels());
        // Reading the settings back with a separate GET shows they were stored, not merely echoed
        // in the save's answer.
        QCOMPARE(send(agent, "GET", "/api/v1/config").json().value("config").toObject(), stored);
    }

    // A chunked request body changes nothing about the answers: the save
    // happens, its answer reads cleanly, and so does the request after it.
    void chunkedSaveAnswersCleanly()
    {
        // The form arrives in two chunks, "logLe" and "vel=5", which together make "logLevel=5";
        // the zero-length chunk ends the body.
        const QByteArray save = "POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(agent.port)
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nlogLe\r\n5\r\nvel=5\r\n0\r\n\r\n";
        HttpsClient client(agent.port);
        // The version request is pipelined in the same write, so the save's answer must end
        // exactly at its own terminator for the next read to see only the version answer.
        client.send(save + HttpsClient::get("/api/v1/version"));
        // Both requests are already sent, so exchange is given no further bytes.
        const Answer saved = Answer::fromRaw(client.exchange(QByteArray()));
        QCOMPARE(saved.status, 200);
        QCOMPARE(saved.json().value("config").toObject().value("logLevel"), "5");
        const QByteArray version = "{\"version\": {\"apiMax\": 1, \"version\": \"1.2.1\", \"build\": \"334\"}}";
        QCOMPARE(client.exchange(QByteArray()),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                 "X-Powered-By: Velmarion\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + QByteArray::number(version.size(), 16) + "\r\n" + version + "\r\n0\r\n\r\n");
    }

    void newLogLevelAppliesAtOnce()
    {
        // Counts heartbeat lines logged at debug level in the agent's log file.
        const auto debugLines = [this] { return VelTest::readFile(agent.logFile()).count("DEBUG: Heartbeat requested"); };
        const int before = debugLines();
        send(agent, "POST", "/api/v1/config", QByteArray(), "logLevel=4");
        send(agent, "GET", "/api/v1/tasks/quiet/heartbeat");
        // At level 4 the heartbeat leaves no debug line; at level 5 the very next heartbeat does,
        // with no restart in between.
        QCOMPARE(debugLines(), before);
        send(agent, "POST", "/api/v1/config", QByteArray(), "logLevel=5");
        send(agent, "GET", "/api/v1/tasks/loud/heartbeat");
        QCOMPARE(debugLines(), before + 1);
    }

    void savedIntervalRearmsUpdateChecks()
    {
        const auto rearmed = [this](const char* seconds) {
            // Counts the log lines announcing the update timer being reset to the given number of
            // seconds.
            return VelTest::readFile(agent.logFile()).count(QString("INFO: Resetting service timer: %1 ").arg(seconds));
        };
        const int before = rearmed("3600");
        send(agent, "POST", "/api/v1/config", QByteArray(), "updateInterval=3600&logLevel=4");
        // QTRY_COMPARE retries, since the reset line may be written after the save's answer
        // arrives.
        QTRY_COMPARE(rearmed("3600"), before + 1);
        send(agent, "POST", "/api/v1/config", QByteArray(), "updateInterval=3600&logLevel=4");
        // A fixed wait, because the expected outcome here is the absence of a new line.
        QTest::qWait(200); // an unchanged interval leaves the timer alone
        QCOMPARE(rearmed("3600"), before + 1);
    }

    // "%1" in an origin or host stands for the agent's port.
    void onlyOwnOriginUsesSettings_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("allowed");

        // "%1" is replaced by the agent's port in the test, since the port is not known while the
        // rows are built.
        const QByteArray own = "127.0.0.1:%1";
        const QByteArray byName = "localhost:%1";
        QTest::newRow("GET no origin") << QByteArray("GET") << QByteArray() << own << true;
        QTest::newRow("POST no origin, by name") << QByteArray("POST") << QByteArray() << byName << true;
        QTest::newRow("GET own") << QByteArray("GET") << "https://" + own << own << true;
        QTest::newRow("POST own") << QByteArray("POST") << "https://" + own << own << true;
        QTest::newRow("PUT own, by name") << QByteArray("PUT") << "https://" + byName << byName << true;
        QTest::newRow("GET foreign") << QByteArray("GET") << QByteArray("https://example.test") << own << false;
        QTest::newRow("POST foreign") << QByteArray("POST") << QByteArray("https://example.test") << own << false;
        QTest::newRow("PUT plain http") << QByteArray("PUT") << "http://" + own << own << false;
        QTest::newRow("POST other port") << QByteArray("POST") << QByteArray("https://127.0.0.1:1") << own << false;
        QTest::newRow("POST null") << QByteArray("POST") << QByteArray("null") << own << false;
        QTest::newRow("POST origin and host disagree") << QByteArray("POST") << "https://" + byName << own << false;
        // A name rebound to 127.0.0.1 is its own origin.
        QTest::newRow("POST rebound") << QByteArray("POST") << QByteArray("https://evil.example")
                                      << QByteArray("evil.example") << false;
        QTest::newRow("POST rebound, our port") << QByteArray("POST") << QByteArray("https://evil.example:%1")
                                                << QByteArray("evil.example:%1") << false;
        QTest::newRow("GET rebound, no origin") << QByteArray("GET") << QByteArray() << QByteArray("evil.example:%1")
                                                << false;
        QTest::newRow("GET host of another port") << QByteArray("GET") << QByteArray() << QByteArray("127.0.0.1:1")
                                                  << false;
        QTest::newRow("GET host without port") << QByteArray("GET") << QByteArray() << QByteArray("127.0.0.1") << false;
    }

    void onlyOwnOriginUsesSettings()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, host);
        QFETCH(bool, allowed);
        const QByteArray port = QByteArray::number(agent.port);
        origin.replace("%1", port);
        host.replace("%1", port);

        // Level 4 is saved first so the baseline is known and a refused save of level 2 with beta
        // on would show up as a change.
        send(agent, "POST", "/api/v1/config", QByteArray(), "logLevel=4");
        const QJsonObject before = send(agent, "GET", "/api/v1/config").json().value("config").toObject();
        // GET carries no form; the other methods try to change two settings.
        const QByteArray form = method == "GET" ? QByteArray() : QByteArray("includeBetaBuilds=true&logLevel=2");
        const Answer answer = send(agent, method, "/api/v1/config", origin, form, host);
        if (allowed) {
            QCOMPARE(answer.status, 200);
            // Without an Origin header the allowed answer carries "*"; with one, that origin is
            // echoed back.
            const QByteArray allowedOrigin = origin.isNull() ? QByteArray("*") : origin;
            QVERIFY(answer.head.contains("\r\nAccess-Control-Allow-Origin: " + allowedOrigin + "\r\n"));
            return;
        }
        // A refusal has this exact head and a plain-text body, with no JSON and no CORS header.
        QCOMPARE(answer.head, QByteArray("HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n"));
        QCOMPARE(answer.body, QByteArray("403 Forbidden"));
        // The refused request must leave the stored settings as they were.
        QCOMPARE(send(agent, "GET", "/api/v1/config").json().value("config").toObject(), before);
    }

    // The static files and the other routes answer whatever Host and Origin say.
    void otherRoutesKeepTheirRules()
    {
        const QByteArray rebound = "evil.example:" + QByteArray::number(agent.port);
        // The version route echoes even a foreign origin and accepts a rebound Host.
        const Answer version = send(agent, "GET", "/api/v1/version", "https://evil.example", QByteArray(), rebound);
        QCOMPARE(version.status, 200);
        QVERIFY(version.head.contains("\r\nAccess-Control-Allow-Origin: https://evil.example\r\n"));
        // The root static file is served under the rebound Host as well.
        QCOMPARE(send(agent, "GET", "/", QByteArray(), QByteArray(), rebound).status, 200);
    }

    void labelsInTheSystemLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QJsonObject>("translated");
        QTest::newRow("German") << "de_DE.UTF-8"
                                << QJsonObject{{"velmarionHelperControlPanel", "Velmarion Helper Einstellungen"},
                                               {"includeBetaBuilds", "Vorabversionen berücksichtigen"},
                                               {"saveSettings", "Einstellungen speichern"},
                                               {"updateInterval", "Update Intervall"},
                                               {"updateUrlOverride", "Update URL überschreiben"}};
        QTest::newRow("French") << "fr_FR.UTF-8"
                                << QJsonObject{{"velmarionHelperControlPanel", "Panneau de contrôle d'aide Velmarion"},
                                               {"includeBetaBuilds", "Inclure les versions bêta"},
                                               {"saveSettings", "Sauvegarder les paramètres"},
                                               {"updateInterval", "Interval de mise à jour"},
                                               {"updateUrlOverride", "URL de substitution de la mise à jour"},
                                               {"sectionUpdates", "Mises à jour"}};
    }

    void labelsInTheSystemLanguage()
    {
        QFETCH(QString, lang);
        QFETCH(QJsonObject, translated);
        // A separate agent per row, because the label language is taken from LANG when the agent
        // starts.
        Agent local;
        QVERIFY(local.start(lang));
        // Keys a language does not translate keep their English text, so the expected labels are
        // English ones overwritten by the translated rows.
        QJsonObject expected = englishLabels();
        for (auto it = translated.begin(); it != translated.end(); ++it)
            expected.insert(it.key(), it.value());
        QCOMPARE(send(local, "GET", "/api/v1/config").json().value("strings").toObject(), expected);
    }

    void disabledPanelKeepsSettingsRoute()
    {
        QCOMPARE(send(agent, "GET", "/").status, 200);
        Agent offline;
        // The second argument names a variable that Agent::start sets to "1".
        QVERIFY(offline.start("C.UTF-8", "VELMARION_HELPER_DISABLE_CONTROL_PANEL"));
        // With the panel off, the static files answer 404 while the settings route still saves and
        // reads.
        QCOMPARE(send(offline, "GET", "/").status, 404);
        QCOMPARE(send(offline, "GET", "/index.html").status, 404);
        QCOMPARE(send(offline, "POST", "/api/v1/config", QByteArray(), "logLevel=5").json().value("config").toObject().value("logLevel"), "5");
        QCOMPARE(send(offline, "GET", "/api/v1/config").status, 200);
    }
};

QTEST_GUILESS_MAIN(TestApiConfig)
#include "tst_apiconfig.moc"
