/*
 * Reads the top-level dictionary of an XML property list with QXmlStreamReader, pairing each key
 * element with the value element after it. A failure fills error with the path and a reason.
 */
#include "plist.h"

#include <QFile>
#include <QXmlStreamReader>

namespace Standin {

bool readPlist(const QString& path, QVariantMap* values, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    QXmlStreamReader xml(&file);
    // The first element must be plist and its first child must be dict, so a list whose top value
    // is an array is refused before values is touched.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist") || !xml.readNextStartElement()
        || xml.name() != QLatin1String("dict")) {
        *error = path + QStringLiteral(": not a property list");
        return false;
    }
    QString key;
    while (xml.readNextStartElement()) {
        const QStringRef name = xml.name();
        if (name == QLatin1String("key")) {
            // The key stays set until the next key element. A later duplicate key replaces the
            // earlier value.
            key = xml.readElementText();
            // readElementText leaves the reader on the end tag, so falling through to
            // skipCurrentElement would skip the rest of the dict.
            continue;
        }
        if (name == QLatin1String("string")) {
            values->insert(key, xml.readElementText());
            continue;
        }
        if (name == QLatin1String("true") || name == QLatin1String("false"))
            values->insert(key, name == QLatin1String("true"));
        xml.skipCurrentElement();
    }
    // The loop also stops on a parse error, and values may already hold the entries read before
    // it.
    if (xml.hasError()) {
        *error = path + QStringLiteral(": ") + xml.errorString();
        return false;
    }
    return true;
}

} // namespace Standin
