#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace VelHelper {
namespace Platform {

// Watches the "Active" property of this user's login session in systemd-logind
// on the system bus, the Linux counterpart of the workspace session notices.
// Without a reachable logind nothing is ever reported.
class SessionObserver : public QObject
{
    Q_OBJECT

public:
    SessionObserver();
    ~SessionObserver() override;

    QString sessionPath() const { return path; }

signals:
    void sessionSwitched(bool active);

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    QString path;
};

} // namespace Platform
} // namespace VelHelper
