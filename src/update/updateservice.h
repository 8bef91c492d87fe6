#pragma once

#include "appcast.h"

#include <QList>
#include <QObject>
#include <QSslError>

class QNetworkReply;

namespace VelHelper {

class NetworkAccessManager;

// The updates kept from the last feed that was fetched and parsed, newest
// first, and fixed facts of the platform. Main thread only; never destroyed.
class Config
{
public:
    static Config* Instance();

    QList<AppcastUpdate> updates() const { return m_appcast.updates(); }
    void addUpdate(const AppcastUpdate& update) { m_appcast.addUpdate(update); }
    void clear() { m_appcast.clear(); }

    // The word the feed server expects in the User-Agent, whatever the host.
    QString getOS() const { return QStringLiteral("Mac"); }
    QString getLanguage() const;
    bool isAutoPrxy() const { return true; }
    // Empty: the signature check then uses its built-in key.
    QString getPublicKeyFile() const { return QString(); }

private:
    Config() = default;

    static Config* m_pInstance;
    Appcast m_appcast;
};

// Fetches the update feed and keeps the updates that apply to this agent.
class UpdateService : public QObject
{
    Q_OBJECT

public:
    explicit UpdateService(QObject* parent);
    ~UpdateService() override;

signals:
    // One check has ended, successfully or not.
    void done();

public slots:
    bool checkForUpdates();
    void requestReceived(QNetworkReply* reply);
    void onSslError(QNetworkReply* reply, QList<QSslError> errors);

private:
    void keepApplicableUpdates(const Appcast& appcast);
    // Takes the version the user skipped out of the kept list.
    static void dropSkippedUpdates();

    NetworkAccessManager* m_manager = nullptr;
};

} // namespace VelHelper
