/*
 * Reports the platform through QSysInfo, and matches tags against the OS type alone or the OS type
 * joined to the CPU architecture.
 */
#include "osdetection.h"

#include <QSysInfo>

namespace VelHelper {

QString OSDetection::getDecoratedOS()
{
    return QSysInfo::prettyProductName();
}

QString OSDetection::getOS()
{
    return QSysInfo::productType();
}

QString OSDetection::getArch()
{
    return QSysInfo::currentCpuArchitecture();
}

QString OSDetection::getPlatform()
{
    return getOS() + QLatin1Char('-') + getArch();
}

bool OSDetection::matchesPlatform(const QString& tag)
{
    // An empty tag never matches.
    return !tag.isEmpty() && (tag == getPlatform() || tag == getOS());
}

} // namespace VelHelper
