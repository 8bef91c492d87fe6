/*
 * Reads and writes the per-user QSettings store under fixed keys. Environment variables win over
 * stored values, and stored values win over built-in defaults. The update interval is bounded to
 * the class's limits, except -1. The ToUser and FromUser methods touch only stored values, so they
 * show what was saved, not what an environment variable overrides. makeStorePrivate tightens the
 * folder and the file of the store.
 */
#include "settings.h"

#include "buildconfig.h"
#include "platformpaths.h"
#include "privatefile.h"
#include "uniquefd.h"

#include <QFileInfo>
#include <QUuid>
#include <QtGlobal>

#include <fcntl.h>

namespace VelHelper {

namespace {

const QString keyUuid = QStringLiteral("uuid");
const QString keySkippedVersion = QStringLiteral("skippedVersion");
const QString keyBetaBuilds = QStringLiteral("config/betaBuilds");
const QString keyUpdateUrl = QStringLiteral("config/updateUrl");
const QString keyUpdateInterval = QStringLiteral("config/updateInterval");
const QString keyLogLevel = QStringLiteral("config/logLevel");
const QString keyDisableControlPanel = QStringLiteral("config/disableControlPanel");
const QString keyDisableCrashReports = QStringLiteral("config/disableCrashReports");
const QString keyDisableAnonStats = QStringLiteral("config/disableAnonStats");

QString envValue(const char* name)
{
    return qEnvironmentVariable(name);
}

// Null when the variable is absent, its value (even empty) otherwise.
QString envValueOrNull(const char* name)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : QString();
}

// Decimal text; anything that is not a number gives 0.
int toInt(const QString& text)
{
    // Because of this, 0 cannot be told apart from text that failed to parse, and callers treat 0
    // as absent.
    return text.toInt();
}

int clampInterval(int seconds)
{
    // Out-of-range values are pulled to the nearest limit: 10 becomes 30, and 5000000 becomes
    // 2592000.
    return qBound(Settings::minUpdateInterval, seconds, Settings::maxUpdateInterval);
}

} // namespace

QString Settings::builtInUpdateUrl()
{
    return QStringLiteral(VEL_FEED_URL);
}

bool Settings::boolWithOverride(const char* variable, const QString& key) const
{
    const QString env = envValue(variable);
    // An empty variable counts as unset, and the stored value applies. Otherwise only "1", or text
    // starting with t or y in either case, is true: "Yes" and "true" are true, and "0", "on" and
    // "10" are false.
    if (!env.isEmpty()) {
        const QChar first = env.at(0).toLower();
        return env == QLatin1String("1") || first == QLatin1Char('t') || first == QLatin1Char('y');
    }
    return value(key, false).toBool();
}

bool Settings::makeStorePrivate(QString* error) const
{
    const QString file = fileName();
    if (!Platform::makePrivateFolder(QFileInfo(file).path(), error))
        return false;
    // An empty file is an empty store; later saves keep the file's mode.
    const Platform::UniqueFd fd(Platform::openPrivateFile(file, O_RDONLY, error));
    // The reason from openPrivateFile is prefixed with the store's file name.
    if (!fd.isValid())
        *error = file + QStringLiteral(": ") + *error;
    return fd.isValid();
}

QString Settings::uuid()
{
    // Created once and stored, so later calls return the same value: an upper-case UUID without
    // braces.
    if (contains(keyUuid))
        return value(keyUuid).toString();
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    setValue(keyUuid, created);
    return created;
}

QString Settings::skippedVersion() const
{
    return value(keySkippedVersion).toString();
}

void Settings::setSkippedVersion(const QString& version)
{
    setValue(keySkippedVersion, version);
}

bool Settings::betaBuilds() const
{
    return boolWithOverride("VELMARION_HELPER_BETA_BUILDS", keyBetaBuilds);
}

QString Settings::updateUrl() const
{
    // An empty variable falls through. A stored key then wins, even with an empty value, before
    // the built-in feed.
    const QString env = envValue("VELMARION_HELPER_UPDATE_URL");
    if (!env.isEmpty())
        return env;
    if (contains(keyUpdateUrl))
        return value(keyUpdateUrl).toString();
    return builtInUpdateUrl();
}

int Settings::updateInterval() const
{
    // Traces: variable "abc" with nothing stored gives 0, then 0, then 86400. Variable "10"
    // becomes 30. A -1 from either source is returned as is, but -5 is clamped to 30.
    int seconds = toInt(envValue("VELMARION_HELPER_UPDATE_INTERVAL"));
    if (seconds == 0)
        seconds = value(keyUpdateInterval).toInt();
    if (seconds == 0)
        seconds = defaultUpdateInterval;
    if (seconds == -1)
        return -1;
    return clampInterval(seconds);
}

bool Settings::controlPanelDisabled() const
{
    return boolWithOverride("VELMARION_HELPER_DISABLE_CONTROL_PANEL", keyDisableControlPanel);
}

bool Settings::crashReportsDisabled() const
{
    return boolWithOverride("VELMARION_HELPER_DISABLE_CRASH_REPORTS", keyDisableCrashReports);
}

bool Settings::anonStatsDisabled() const
{
    return boolWithOverride("VELMARION_HELPER_DISABLE_ANON_STATS", keyDisableAnonStats);
}

int Settings::logLevel() const
{
    // Text that is not a number gives 0. The stored value is not bounded here.
    return toInt(logLevelToUser());
}

QString Settings::getTempPathFromEnv() const
{
    // Null when the variable is unset, so callers can tell unset from set but empty.
    return envValueOrNull("VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX");
}

QString Settings::getLogPathFromEnv() const
{
    return envValueOrNull("VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX");
}

bool Settings::betaBuildsToUser() const
{
    // The stored value only, without the environment override that betaBuilds applies.
    return value(keyBetaBuilds, false).toBool();
}

void Settings::setBetaBuildsFromUser(bool enabled)
{
    setValue(keyBetaBuilds, enabled);
}

QString Settings::updateUrlToUser() const
{
    return value(keyUpdateUrl).toString();
}

void Settings::setUpdateUrlFromUser(const QString& url)
{
    // Removing the key lets updateUrl fall back to the built-in feed.
    if (url.isEmpty())
        remove(keyUpdateUrl);
    else
        setValue(keyUpdateUrl, url);
}

QString Settings::updateIntervalToUser() const
{
    return value(keyUpdateInterval).toString();
}

void Settings::setUpdateIntervalFromUser(const QString& text)
{
    const int seconds = toInt(text);
    // Empty or non-numeric text and 0 remove the key, giving the default 86400. -1 is stored as a
    // number. Anything else is stored as clamped text, so "10" is saved as "30".
    if (seconds == 0 || text.isEmpty())
        remove(keyUpdateInterval);
    else if (seconds == -1)
        setValue(keyUpdateInterval, -1);
    else
        setValue(keyUpdateInterval, QString::number(clampInterval(seconds)));
}

QString Settings::logLevelToUser() const
{
    const QString stored = value(keyLogLevel).toString();
    // "4" is LogInfo in LogLevel.
    return stored.isEmpty() ? QStringLiteral("4") : stored;
}

void Settings::setLogLevelFromUser(const QString& text)
{
    // Bounded to 0..6, so "9" is stored as "6", and text that is not a number is stored as "0".
    setValue(keyLogLevel, QString::number(qBound(0, toInt(text), 6)));
}

} // namespace VelHelper
