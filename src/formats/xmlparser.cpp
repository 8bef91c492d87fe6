#include "xmlparser.h"

#include <QSet>

namespace VelHelper {

namespace {

// Every loop below runs on readNextStartElement(), which returns false at the
// end of the current element and on any reader error; an error therefore ends
// all enclosing loops at once and the values gathered so far stay.

// A child element inside a text element is an error; the text before it is kept.
QString readText(QXmlStreamReader* reader)
{
    return reader->readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
}

QString attribute(const QXmlStreamReader* reader, const char* qualifiedName)
{
    return reader->attributes().value(QLatin1String(qualifiedName)).toString();
}

// Root check shared by both document kinds: the first element's local name and
// its exact version attribute.
bool readRoot(QXmlStreamReader* reader, const char* localName, const char* version)
{
    return reader->readNextStartElement() && reader->name() == QLatin1String(localName)
        && attribute(reader, "version") == QLatin1String(version);
}

// Qualified names of the flag elements inside a sparkle:tags element. Flags
// count by presence alone, so their content is skipped unread.
QSet<QString> readTags(QXmlStreamReader* reader)
{
    QSet<QString> tags;
    while (reader->readNextStartElement()) {
        tags.insert(reader->qualifiedName().toString());
        reader->skipCurrentElement();
    }
    return tags;
}

// Whether a document type declaration comes before the first element. Only it
// can declare entities, and the reader expands them, parameter entities of the
// declaration itself included, with no bound on the total: a small document
// could fill the memory before its first element is read. Neither a manifest
// nor a feed needs one, so such a document is refused before the reader runs.
bool declaresDocumentType(const QString& text)
{
    int at = 0;
    while (at >= 0) {
        while (at < text.size() && (text.at(at).isSpace() || text.at(at) == QChar(0xFEFF)))
            ++at;
        const QStringRef rest = text.midRef(at);
        QLatin1String close("");
        if (rest.startsWith(QLatin1String("<?")))
            close = QLatin1String("?>");
        else if (rest.startsWith(QLatin1String("<!--")))
            close = QLatin1String("-->");
        else
            return rest.startsWith(QLatin1String("<!DOCTYPE"));
        const int closed = text.indexOf(close, at + 2);
        at = closed < 0 ? -1 : closed + close.size();
    }
    return false;
}

} // namespace

XmlParser::XmlParser(QObject* parent, Appcast* appcast)
    : QObject(parent), m_appcast(appcast)
{
}

XmlParser::XmlParser(QObject* parent, Manifest* manifest)
    : QObject(parent), m_manifest(manifest)
{
}

XmlParser::~XmlParser() = default;

bool XmlParser::parse(const QString& text)
{
    if (declaresDocumentType(text))
        return false;
    m_reader.clear();
    m_reader.addData(text);
    if (m_appcast)
        return parseAppcast(&m_reader);
    if (m_manifest)
        return parseManifest(&m_reader);
    return false;
}

QString XmlParser::textFromDownload(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

bool XmlParser::parseManifest(QXmlStreamReader* reader)
{
    if (!readRoot(reader, "helper", "1.0"))
        return false;
    while (reader->readNextStartElement()) {
        if (reader->name() == QLatin1String("app"))
            m_manifest->addApplication(parseApplication(reader));
        else
            reader->skipCurrentElement();
    }
    return true;
}

Application XmlParser::parseApplication(QXmlStreamReader* reader)
{
    Application application;
    application.setName(attribute(reader, "name"));
    while (reader->readNextStartElement()) {
        if (reader->name() == QLatin1String("target"))
            application.addPlatform(parseApplicationPlatform(reader));
        else
            reader->skipCurrentElement();
    }
    return application;
}

ApplicationPlatform XmlParser::parseApplicationPlatform(QXmlStreamReader* reader)
{
    ApplicationPlatform platform;
    platform.setOs(attribute(reader, "os"));
    while (reader->readNextStartElement()) {
        const QStringRef name = reader->name();
        if (name == QLatin1String("url"))
            platform.setUrl(readText(reader));
        else if (name == QLatin1String("md5"))
            platform.setMd5(readText(reader));
        else if (name == QLatin1String("signature"))
            platform.setSignature(readText(reader));
        else if (name == QLatin1String("archiveType"))
            platform.setArchiveType(readText(reader));
        else if (name == QLatin1String("executableName"))
            platform.setExecutableName(readText(reader));
        else
            reader->skipCurrentElement();
    }
    platform.setValid(!platform.url().isEmpty() && !platform.signature().isEmpty());
    return platform;
}

bool XmlParser::parseAppcast(QXmlStreamReader* reader)
{
    if (!readRoot(reader, "rss", "2.0"))
        return false;
    // Only the first child of rss counts, and only when it is a channel.
    if (!reader->readNextStartElement() || reader->name() != QLatin1String("channel"))
        return true;
    while (reader->readNextStartElement()) {
        const QString type = attribute(reader, "vm:type");
        if (reader->name() == QLatin1String("item") && type == QLatin1String("update"))
            m_appcast->addUpdate(parseAppcastUpdate(reader));
        else if (reader->name() == QLatin1String("item") && type == QLatin1String("message"))
            m_appcast->addMessage(parseAppcastMessage(reader));
        else
            reader->skipCurrentElement();
    }
    return true;
}

AppcastUpdate XmlParser::parseAppcastUpdate(QXmlStreamReader* reader)
{
    AppcastUpdate update;
    while (reader->readNextStartElement()) {
        const QStringRef name = reader->name();
        const QStringRef qualifiedName = reader->qualifiedName();
        if (name == QLatin1String("title")) {
            update.setTitle(readText(reader));
        } else if (name == QLatin1String("description")) {
            update.setDescription(readText(reader));
        } else if (qualifiedName == QLatin1String("sparkle:releaseNotesLink")) {
            update.setReleaseNotesLink(readText(reader));
        } else if (name == QLatin1String("pubDate")) {
            update.setPubDate(readText(reader));
        } else if (qualifiedName == QLatin1String("sparkle:tags")) {
            const QSet<QString> tags = readTags(reader);
            if (tags.contains(QStringLiteral("sparkle:criticalUpdate")))
                update.setCritical(true);
            if (tags.contains(QStringLiteral("vm:betaBuild")))
                update.setBetaBuild(true);
            if (tags.contains(QStringLiteral("vm:silentUpdate")))
                update.setSilentUpdate(true);
        } else if (name == QLatin1String("enclosure")) {
            update.addEnclosure(parseAppcastEnclosure(reader));
        } else {
            reader->skipCurrentElement();
        }
    }
    return update;
}

AppcastEnclosure XmlParser::parseAppcastEnclosure(QXmlStreamReader* reader)
{
    AppcastEnclosure enclosure;
    enclosure.setUrl(attribute(reader, "url"));
    enclosure.setPlatform(attribute(reader, "sparkle:os"));
    enclosure.setVersion(attribute(reader, "sparkle:version"));
    enclosure.setFileSize(attribute(reader, "length").toInt());
    enclosure.setType(attribute(reader, "type"));
    enclosure.setSignature(attribute(reader, "sparkle:dsaSignature"));
    enclosure.setMinimumVersion(attribute(reader, "vm:minimumVersion"));
    reader->skipCurrentElement();
    return enclosure;
}

AppcastMessage XmlParser::parseAppcastMessage(QXmlStreamReader* reader)
{
    AppcastMessage message;
    while (reader->readNextStartElement()) {
        const QStringRef name = reader->name();
        if (name == QLatin1String("title")) {
            message.setTitle(readText(reader));
        } else if (name == QLatin1String("description")) {
            message.setContents(readText(reader));
        } else if (name == QLatin1String("guid")) {
            message.setGuid(readText(reader));
        } else if (name == QLatin1String("link")) {
            if (attribute(reader, "vm:external") == QLatin1String("true"))
                message.setOpenLinkExternal(true);
            message.setLink(readText(reader));
        } else if (reader->qualifiedName() == QLatin1String("sparkle:tags")) {
            if (readTags(reader).contains(QStringLiteral("sparkle:criticalUpdate")))
                message.setCritical(true);
        } else {
            reader->skipCurrentElement();
        }
    }
    return message;
}

} // namespace VelHelper
