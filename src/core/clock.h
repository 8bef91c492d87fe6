#pragma once

#include <QtGlobal>

namespace VelHelper {

// Whole seconds since the epoch as task supervision counts them: an unsigned
// 32-bit value widened to 64 bits. Safe to call from any thread.
quint64 secondsSinceEpoch();

// Holds the clock at a fixed value so time rules can be checked without
// waiting for them; a negative value lets it run again.
void pinSecondsSinceEpoch(qint64 seconds);

} // namespace VelHelper
