#pragma once

#include "appcast.h"
#include "manifest.h"

#include <QObject>
#include <QXmlStreamReader>

namespace VelHelper {

// Reads one launch manifest or one update feed; the constructor picks which.
// Reader errors after the root checks end the reading but keep what was read,
// so a truncated download still yields its complete entries.
class XmlParser : public QObject
{
    Q_OBJECT

public:
    XmlParser(QObject* parent, Appcast* appcast);
    XmlParser(QObject* parent, Manifest* manifest);
    ~XmlParser() override;

    // Appends to the target; false when the root checks fail or the document
    // has a document type declaration.
    bool parse(const QString& text);

    // Downloaded bytes as the parser reads them: UTF-8 up to the first zero
    // byte, whatever encoding the document declares.
    static QString textFromDownload(const QByteArray& bytes);

private:
    bool parseManifest(QXmlStreamReader* reader);
    Application parseApplication(QXmlStreamReader* reader);
    ApplicationPlatform parseApplicationPlatform(QXmlStreamReader* reader);

    bool parseAppcast(QXmlStreamReader* reader);
    AppcastUpdate parseAppcastUpdate(QXmlStreamReader* reader);
    AppcastEnclosure parseAppcastEnclosure(QXmlStreamReader* reader);
    AppcastMessage parseAppcastMessage(QXmlStreamReader* reader);

    Appcast* m_appcast = nullptr;
    Manifest* m_manifest = nullptr;
    QXmlStreamReader m_reader;
};

} // namespace VelHelper
