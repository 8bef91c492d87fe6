/*
 * Gives Qt the organization, domain, application name and version from build-time values; main
 * sets them before it creates the application object.
 */
#include "identity.h"

#include "buildconfig.h"

#include <QCoreApplication>

namespace VelHelper {

void setApplicationIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral(VEL_ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QStringLiteral(VEL_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral(VEL_APPLICATION_NAME));
    QCoreApplication::setApplicationVersion(QString::number(VEL_BUILD_NUMBER));
}

} // namespace VelHelper
