#pragma once

#include <QStringList>

namespace VelTest {

// The agent's log lines written after this object was made, at full
// verbosity, each without its time stamp ("INFO: text ...").
class LogCapture
{
public:
    LogCapture();

    QStringList lines() const;
    // Lines that start with `start` (level tag included).
    QStringList matching(const QString& start) const;
    bool contains(const QString& text) const;

private:
    qint64 offset;
};

} // namespace VelTest
