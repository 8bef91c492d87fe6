#pragma once

#include <QString>
#include <QVariantMap>

namespace Standin {

// The top-level dictionary of an XML property list, reduced to what the
// stand-ins read: <string> values as QString, <true/>/<false/> as bool.
// Other value kinds are skipped. False (with a reason) when the file cannot
// be read or is not a property list.
bool readPlist(const QString& path, QVariantMap* values, QString* error);

} // namespace Standin
