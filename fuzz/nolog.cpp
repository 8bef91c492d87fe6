// The extraction reports its course in log lines; a fuzz target judges what
// reached the disk, so its lines go nowhere and no log file is kept.
#include "logging.h"

namespace VelHelper {

Logging::Logging(int level)
    : level(level)
{
}

Logging::~Logging() = default;

Logging& Logging::operator<<(const QString&)
{
    return *this;
}

Logging& Logging::operator<<(int)
{
    return *this;
}

Logging& Logging::operator<<(long long)
{
    return *this;
}

} // namespace VelHelper
