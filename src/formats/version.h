#pragma once

#include <QString>

namespace VelHelper {

class AppcastUpdate;

// Dotted decimal versions as the update feed writes them.
class Version
{
public:
    Version() = delete;

    // -1 when a is newer, +1 when b is newer, 0 when equal. Parts compare as
    // numbers; a part that is not a 32-bit number counts as 0.
    static int compare(const QString& a, const QString& b);
    // True when u's first enclosure is newer than v's: as a sort predicate it
    // puts the newest update first, whatever the name says. Both updates must
    // hold an enclosure.
    static bool toAscending(const AppcastUpdate& u, const AppcastUpdate& v);
};

} // namespace VelHelper
