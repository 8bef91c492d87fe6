#pragma once

#include <QString>

namespace VelHelper {

// Which platform the agent runs on, as Qt reports it. Manifest targets and
// feed enclosures apply when their tag equals getOS() or getPlatform().
class OSDetection
{
public:
    OSDetection() = delete;

    static QString getDecoratedOS();
    static QString getOS();
    static QString getArch();
    // getOS(), "-", getArch().
    static QString getPlatform();
    // Exact comparison: no case folding, trimming or wildcards.
    static bool matchesPlatform(const QString& tag);
};

} // namespace VelHelper
