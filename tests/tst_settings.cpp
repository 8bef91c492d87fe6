/*
 * Checks how Settings reads, clamps and writes its values, both from the stored configuration and
 * from VELMARION_HELPER_ environment overrides. Before each test the store is cleared and every
 * override variable is unset. Each step builds a fresh Settings object, so every check reads what
 * the previous step wrote. Table-driven tests cover the boolean switches, the update interval and
 * the log level, and single tests cover the URL precedence, the uuid, the path variables and the
 * skipped version.
 */
#include "settings.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QtTest>

using VelHelper::Settings;

class TestSettings : public QObject
{
    Q_OBJECT

private:
    // A list that ends at a nullptr entry, which stops the loop in clearStore.
    static const char* const overrideVars[];

    static void clearStore()
    {
        Settings().clear();
        for (const char* const* v = overrideVars; *v; ++v)
            qunsetenv(*v);
    }

    // "" leaves the key absent; anything else is stored as given.
    static void store(const QString& key, const QVariant& value)
    {
        // Rows whose stored value is a default-constructed QVariant skip the write, so the key
        // stays absent.
        if (value.isValid())
            Settings().setValue(key, value);
    }

private slots:
    void initTestCase() { VelTest::setAgentIdentity(); }
    void init() { clearStore(); }

    void booleanOverride_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("env"); // null: variable absent
        QTest::addColumn<bool>("expected");

        // Each of the four switches gets the same rows. A null env leaves the variable unset,
        // while an empty one sets it to "". Both keep the stored value, but any other text
        // replaces it: "1", "Yes", "TRUE" and "y" read as true, and "0", "10" and "no" read as
        // false.
        for (const QByteArray& var : {QByteArrayLiteral("BETA_BUILDS"), QByteArrayLiteral("DISABLE_CONTROL_PANEL"),
                                      QByteArrayLiteral("DISABLE_CRASH_REPORTS"), QByteArrayLiteral("DISABLE_ANON_STATS")}) {
            const char* v = var.constData();
            QTest::addRow("%s absent, nothing stored", v) << var << QVariant() << QString() << false;
            QTest::addRow("%s absent, stored true", v) << var << QVariant(true) << QString() << true;
            QTest::addRow("%s empty keeps stored true", v) << var << QVariant(true) << QString("") << true;
            QTest::addRow("%s no beats stored true", v) << var << QVariant(true) << QString("no") << false;
            QTest::addRow("%s 10 is false", v) << var << QVariant(true) << QString("10") << false;
            QTest::addRow("%s 0 is false", v) << var << QVariant(true) << QString("0") << false;
            QTest::addRow("%s 1 is true", v) << var << QVariant(false) << QString("1") << true;
            QTest::addRow("%s Yes is true", v) << var << QVariant(false) << QString("Yes") << true;
            QTest::addRow("%s TRUE is true", v) << var << QVariant() << QString("TRUE") << true;
            QTest::addRow("%s y is true", v) << var << QVariant() << QString("y") << true;
            QTest::addRow("%s stored text false", v) << var << QVariant(QString("False")) << QString() << false;
            QTest::addRow("%s stored text 0", v) << var << QVariant(QString("0")) << QString() << false;
            QTest::addRow("%s stored text other", v) << var << QVariant(QString("x")) << QString() << true;
        }
    }

    void booleanOverride()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QVariant, stored);
        QFETCH(QString, env);
        QFETCH(bool, expected);

        // Maps each variable suffix to its stored key and to the getter that combines the two
        // sources. The full variable name is "VELMARION_HELPER_" plus the suffix.
        const QHash<QByteArray, QPair<QString, bool (Settings::*)() const>> table = {
            {"BETA_BUILDS", {"config/betaBuilds", &Settings::betaBuilds}},
            {"DISABLE_CONTROL_PANEL", {"config/disableControlPanel", &Settings::controlPanelDisabled}},
            {"DISABLE_CRASH_REPORTS", {"config/disableCrashReports", &Settings::crashReportsDisabled}},
            {"DISABLE_ANON_STATS", {"config/disableAnonStats", &Settings::anonStatsDisabled}},
        };
        const auto entry = table.value(variable);
        store(entry.first, stored);
        if (!env.isNull())
            qputenv("VELMARION_HELPER_" + variable, env.toUtf8());
        QCOMPARE((Settings().*entry.second)(), expected);
    }

    void updateInterval_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("env");
        QTest::addColumn<int>("expected");

        // Cases with nothing stored, or with 0 or non-numeric text, read as 86400. The value -1
        // passes through unchanged and turns checks off.
        QTest::newRow("absent") << QVariant() << QString() << 86400;
        QTest::newRow("stored 0") << QVariant("0") << QString() << 86400;
        QTest::newRow("stored -1") << QVariant(-1) << QString() << -1;
        // Other values are clamped to 30..2592000. For example, -5 and 5 both read as 30, and
        // 9999999 reads as 2592000.
        QTest::newRow("stored -5") << QVariant("-5") << QString() << 30;
        QTest::newRow("stored 600") << QVariant("600") << QString() << 600;
        QTest::newRow("stored text") << QVariant("abc") << QString() << 86400;
        // An environment value of 0 or text is ignored, so the stored 600 wins. An environment
        // value of -1 beats what is stored.
        QTest::newRow("env 0 falls back") << QVariant("600") << QString("0") << 600;
        QTest::newRow("env abc falls back") << QVariant("600") << QString("abc") << 600;
        QTest::newRow("env -1 beats stored") << QVariant("600") << QString("-1") << -1;
        QTest::newRow("env 5") << QVariant() << QString("5") << 30;
        QTest::newRow("env 9999999") << QVariant() << QString("9999999") << 2592000;
    }

    void updateInterval()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, env);
        QFETCH(int, expected);
        store("config/updateInterval", stored);
        if (!env.isNull())
            qputenv("VELMARION_HELPER_UPDATE_INTERVAL", env.toUtf8());
        QCOMPARE(Settings().updateInterval(), expected);
    }

    void updateIntervalFromUser_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("keyKept");
        QTest::addColumn<QString>("shown");

        // Input that cannot be an interval removes the key instead of keeping the earlier 700, and
        // reads back as an empty string. Accepted input is clamped before storing, so 10 reads
        // back as 30.
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("0") << "0" << false << "";
        QTest::newRow("abc") << "abc" << false << "";
        QTest::newRow("-1") << "-1" << true << "-1";
        QTest::newRow("10") << "10" << true << "30";
        QTest::newRow("99999999") << "99999999" << true << "2592000";
        QTest::newRow("3600") << "3600" << true << "3600";
    }

    void updateIntervalFromUser()
    {
        QFETCH(QString, input);
        QFETCH(bool, keyKept);
        QFETCH(QString, shown);
        // A value is stored first so the test can tell whether rejected input removes it or leaves
        // it.
        Settings().setValue("config/updateInterval", "700");
        Settings().setUpdateIntervalFromUser(input);
        Settings settings;
        QCOMPARE(settings.contains("config/updateInterval"), keyKept);
        QCOMPARE(settings.updateIntervalToUser(), shown);
        if (input == "-1")
            QCOMPARE(settings.updateInterval(), -1);
    }

    void logLevel_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("stored");

        // User input is clamped to 0..6 when written, and non-numeric input becomes 0.
        QTest::newRow("9") << "9" << "6";
        QTest::newRow("-3") << "-3" << "0";
        QTest::newRow("abc") << "abc" << "0";
        QTest::newRow("5") << "5" << "5";
    }

    void logLevel()
    {
        QFETCH(QString, input);
        QFETCH(QString, stored);
        Settings().setLogLevelFromUser(input);
        QCOMPARE(Settings().logLevelToUser(), stored);
        QCOMPARE(Settings().logLevel(), stored.toInt());
    }

    void logLevelDefaultsAndRawValues()
    {
        QCOMPARE(Settings().logLevelToUser(), QString("4"));
        QCOMPARE(Settings().logLevel(), 4);
        // Raw stored values are not clamped on read: "9" reads as 9, while non-numeric text reads
        // as 0.
        Settings().setValue("config/logLevel", "loud");
        QCOMPARE(Settings().logLevel(), 0);
        Settings().setValue("config/logLevel", "9");
        QCOMPARE(Settings().logLevel(), 9);
    }

    void updateUrl()
    {
        const QString builtIn = Settings::builtInUpdateUrl();
        QVERIFY(builtIn.startsWith("https://"));
        QVERIFY(builtIn.endsWith("/release.xml"));
        // The precedence is a non-empty environment value, then the user's URL, then the built-in
        // URL. An empty variable counts as unset.
        QCOMPARE(Settings().updateUrl(), builtIn);

        Settings().setUpdateUrlFromUser("https://feed.example/x.xml");
        QCOMPARE(Settings().updateUrlToUser(), QString("https://feed.example/x.xml"));
        QCOMPARE(Settings().updateUrl(), QString("https://feed.example/x.xml"));

        qputenv("VELMARION_HELPER_UPDATE_URL", "https://env.example/f.xml");
        QCOMPARE(Settings().updateUrl(), QString("https://env.example/f.xml"));
        qputenv("VELMARION_HELPER_UPDATE_URL", "");
        QCOMPARE(Settings().updateUrl(), QString("https://feed.example/x.xml"));

        // Empty input removes the key, so the built-in URL applies again.
        Settings().setUpdateUrlFromUser("");
        QVERIFY(!Settings().contains("config/updateUrl"));
        QCOMPARE(Settings().updateUrlToUser(), QString());
        QCOMPARE(Settings().updateUrl(), builtIn);
    }

    void betaBuildsToUserIgnoresEnvironment()
    {
        // The user-facing getter shows only the stored choice, while betaBuilds applies the
        // environment override.
        Settings().setBetaBuildsFromUser(true);
        qputenv("VELMARION_HELPER_BETA_BUILDS", "no");
        QCOMPARE(Settings().betaBuildsToUser(), true);
        QCOMPARE(Settings().betaBuilds(), false);
    }

    void uuidCreatedOnce()
    {
        const QString first = Settings().uuid();
        // Expects uppercase hex in the 8-4-4-4-12 layout, kept under "uuid" so later reads return
        // the same value.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(first).hasMatch());
        QCOMPARE(Settings().value("uuid").toString(), first);
        QCOMPARE(Settings().uuid(), first);
    }

    void pathsFromEnvironment()
    {
        QVERIFY(Settings().getTempPathFromEnv().isNull());
        QVERIFY(Settings().getLogPathFromEnv().isNull());
        // An empty variable gives an empty, non-null path, unlike an unset one. These two
        // variables are missing from overrideVars, so the test unsets them itself.
        qputenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX", "");
        QVERIFY(!Settings().getTempPathFromEnv().isNull());
        QCOMPARE(Settings().getTempPathFromEnv(), QString(""));
        qputenv("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX", "/some/where");
        QCOMPARE(Settings().getLogPathFromEnv(), QString("/some/where"));
        qunsetenv("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
        qunsetenv("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX");
    }

    void skippedVersion()
    {
        QCOMPARE(Settings().skippedVersion(), QString());
        // The value is returned exactly as stored, surrounding spaces included.
        Settings().setSkippedVersion(" 340 ");
        QCOMPARE(Settings().skippedVersion(), QString(" 340 "));
    }
};

const char* const TestSettings::overrideVars[] = {
    "VELMARION_HELPER_BETA_BUILDS", "VELMARION_HELPER_UPDATE_URL", "VELMARION_HELPER_UPDATE_INTERVAL",
    "VELMARION_HELPER_DISABLE_CONTROL_PANEL", "VELMARION_HELPER_DISABLE_CRASH_REPORTS",
    "VELMARION_HELPER_DISABLE_ANON_STATS", nullptr};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
