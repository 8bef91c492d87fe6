#pragma once

#include <QSettings>
#include <QString>

namespace VelHelper {

// Per-user settings. Made on the stack where a value is needed and never
// cached, so changes by the control panel are seen by the next read. The typed
// accessors apply defaults, environment overrides and limits; the ToUser and
// FromUser pairs show and take what the control panel stores.
class Settings : public QSettings
{
public:
    static constexpr int minUpdateInterval = 30;
    static constexpr int maxUpdateInterval = 2592000;
    static constexpr int defaultUpdateInterval = 86400;

    Settings() = default;
    ~Settings() override = default;

    // The store holds the install identifier: its folder becomes 0700 and
    // its file 0600, made so before the first write, and mended where an
    // older version left them open. False with the reason otherwise.
    bool makeStorePrivate(QString* error) const;

    QString uuid();
    QString skippedVersion() const;
    void setSkippedVersion(const QString& version);

    bool betaBuilds() const;
    QString updateUrl() const;
    int updateInterval() const;
    bool controlPanelDisabled() const;
    bool crashReportsDisabled() const;
    bool anonStatsDisabled() const;
    int logLevel() const;
    QString getTempPathFromEnv() const;
    QString getLogPathFromEnv() const;

    bool betaBuildsToUser() const;
    void setBetaBuildsFromUser(bool enabled);
    QString updateUrlToUser() const;
    void setUpdateUrlFromUser(const QString& url);
    QString updateIntervalToUser() const;
    void setUpdateIntervalFromUser(const QString& text);
    QString logLevelToUser() const;
    void setLogLevelFromUser(const QString& text);

    static QString builtInUpdateUrl();

private:
    bool boolWithOverride(const char* variable, const QString& key) const;
};

} // namespace VelHelper
