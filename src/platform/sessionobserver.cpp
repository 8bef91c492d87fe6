/*
 * Asks logind over the system bus for this process's session, subscribes to that session's
 * PropertiesChanged signal and reports each change of its Active property as sessionSwitched. The
 * destructor drops the subscription. When no bus or no session is found, path stays empty, nothing
 * is connected and nothing is reported.
 */
#include "sessionobserver.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace VelHelper {
namespace Platform {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// The session of this process, or the user's display session when the agent
// runs outside one (as a per-user service does).
QString findSessionPath(const QDBusConnection& bus)
{
    QDBusInterface manager(service, QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), bus);
    if (!manager.isValid())
        return QString();
    // "auto" lets logind choose the session from the caller; an error reply, such as when no
    // session fits, gives an empty path.
    const QDBusReply<QDBusObjectPath> reply = manager.call(QStringLiteral("GetSession"), QStringLiteral("auto"));
    return reply.isValid() ? reply.value().path() : QString();
}

} // namespace

SessionObserver::SessionObserver()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    path = findSessionPath(bus);
    if (path.isEmpty())
        return;
    bus.connect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

SessionObserver::~SessionObserver()
{
    if (!path.isEmpty())
        QDBusConnection::systemBus().disconnect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                QStringLiteral("PropertiesChanged"), this,
                                                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
}

void SessionObserver::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&)
{
    const auto active = changed.constFind(QStringLiteral("Active"));
    // PropertiesChanged comes for every interface at this path and may carry other properties
    // alone; only changes that include Active on the Session interface count.
    if (interface == sessionInterface && active != changed.constEnd())
        emit sessionSwitched(active->toBool());
}

} // namespace Platform
} // namespace VelHelper
