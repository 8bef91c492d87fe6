#include "version.h"

#include "appcast.h"

#include <QStringList>

namespace VelHelper {

int Version::compare(const QString& a, const QString& b)
{
    const QStringList partsA = a.split(QLatin1Char('.'));
    const QStringList partsB = b.split(QLatin1Char('.'));
    const int count = qMax(partsA.size(), partsB.size());
    for (int i = 0; i < count; ++i) {
        const int numberA = partsA.value(i).toInt();
        const int numberB = partsB.value(i).toInt();
        if (i >= partsB.size()) {
            // A part on one side only makes that side newer unless it is 0,
            // even when it is negative.
            if (numberA != 0)
                return -1;
        } else if (i >= partsA.size()) {
            if (numberB != 0)
                return 1;
        } else if (numberA != numberB) {
            return numberA > numberB ? -1 : 1;
        }
    }
    return 0;
}

bool Version::toAscending(const AppcastUpdate& u, const AppcastUpdate& v)
{
    return compare(u.enclosure().getVersion(), v.enclosure().getVersion()) == -1;
}

} // namespace VelHelper
