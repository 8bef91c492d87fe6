#pragma once

#include <QByteArray>
#include <QString>

#include <climits>

namespace VelHelper {

// Appends `text` as the inside of a JSON string, in UTF-8 and escaped the way
// Qt's JSON writer escapes it: '"', '\' and U+0000..U+001F, and a lone
// surrogate as \uXXXX. Ends before the first character whose escaped form
// would take what is appended past `limit` bytes, so a cut never falls inside
// a character or an escape. Returns the number of bytes appended.
int appendJsonEscaped(QByteArray* out, const QString& text, int limit = INT_MAX);

} // namespace VelHelper
