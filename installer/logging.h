#pragma once

#include <QString>

namespace VelHelper {

// One line of the installer's log: a time stamp, then the streamed items,
// each followed by a blank. The line is appended to the agent's log file when
// the object goes out of scope; the agent alone filters and rotates it.
class Logging
{
public:
    Logging();
    ~Logging();

    Logging& operator<<(const QString& text);
    Logging& operator<<(int value);

    // The agent's log file, which the lines go to.
    static QString filePath();

private:
    Q_DISABLE_COPY(Logging)
    QString line;
};

} // namespace VelHelper
