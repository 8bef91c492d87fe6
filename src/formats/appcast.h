/*
 * Plain value types for a parsed update feed. An Appcast holds update items and message items, and
 * each update holds its enclosures, one per downloadable package. The types only keep what a
 * parser sets and hand it back; nothing here parses, checks or compares values. Lists are returned
 * by value, so changing a returned list leaves the object as it was; only the add and clear
 * methods change the lists.
 */
#pragma once

#include <QList>
#include <QString>

namespace VelHelper {

// One downloadable package of an update.
class AppcastEnclosure
{
public:
    // The tag that, as OSDetection describes, must equal getOS() or getPlatform() for this
    // enclosure to apply.
    void setPlatform(const QString& platform) { m_platform = platform; }
    QString platform() const { return m_platform; }
    // Kept exactly as given; only getUrl normalises it.
    void setUrl(const QString& url) { m_url = url; }
    // The stored text read tolerantly as a URL and fully percent-encoded, so
    // every user gets plain ASCII whatever the feed wrote.
    QString getUrl() const;
    void setVersion(const QString& version) { m_version = version; }
    QString getVersion() const { return m_version; }
    // Zero until set.
    void setFileSize(int fileSize) { m_fileSize = fileSize; }
    int getFileSize() const { return m_fileSize; }
    void setType(const QString& type) { m_type = type; }
    // Hex signature over the whole package (SHA-512, RSA).
    void setSignature(const QString& signature) { m_signature = signature; }
    QString getSignature() const { return m_signature; }
    // Kept as text; no version comparison happens here.
    void setMinimumVersion(const QString& minimumVersion) { m_minimumVersion = minimumVersion; }
    QString getMinimumVersion() const { return m_minimumVersion; }

private:
    QString m_platform;
    QString m_url;
    QString m_version;
    int m_fileSize = 0;
    QString m_type;
    QString m_signature;
    QString m_minimumVersion;
};

// One update item of the feed.
class AppcastUpdate
{
public:
    void setTitle(const QString& title) { m_title = title; }
    QString getTitle() const { return m_title; }
    void setDescription(const QString& description) { m_description = description; }
    QString getDescription() const { return m_description; }
    void setReleaseNotesLink(const QString& link) { m_releaseNotesLink = link; }
    void setPubDate(const QString& pubDate) { m_pubDate = pubDate; }
    // The flags start false, so an item that sets none of them is an ordinary update that is
    // neither beta nor silent.
    void setCritical(bool critical) { m_critical = critical; }
    bool isCritical() const { return m_critical; }
    void setBetaBuild(bool betaBuild) { m_betaBuild = betaBuild; }
    bool isBetaBuild() const { return m_betaBuild; }
    void setSilentUpdate(bool silentUpdate) { m_silentUpdate = silentUpdate; }
    bool isSilentUpdate() const { return m_silentUpdate; }

    // A copy: appending to it does not add an enclosure.
    QList<AppcastEnclosure> enclosures() const { return m_enclosures; }
    void addEnclosure(const AppcastEnclosure& enclosure) { m_enclosures.append(enclosure); }
    void clearEnclosures() { m_enclosures.clear(); }
    // The first enclosure, or an empty one when there is none.
    AppcastEnclosure enclosure() const { return m_enclosures.value(0); }

private:
    QString m_title;
    QString m_description;
    QString m_releaseNotesLink;
    QString m_pubDate;
    bool m_critical = false;
    bool m_betaBuild = false;
    bool m_silentUpdate = false;
    // Kept in the order added; enclosure() returns the first one.
    QList<AppcastEnclosure> m_enclosures;
};

// One message item of the feed; read but not acted on.
class AppcastMessage
{
public:
    void setTitle(const QString& title) { m_title = title; }
    QString getTitle() const { return m_title; }
    void setContents(const QString& contents) { m_contents = contents; }
    QString getContents() const { return m_contents; }
    void setLink(const QString& link) { m_link = link; }
    QString getLink() const { return m_link; }
    void setGuid(const QString& guid) { m_guid = guid; }
    QString getGuid() const { return m_guid; }
    // Starts false, like the critical flag.
    void setOpenLinkExternal(bool external) { m_openLinkExternal = external; }
    bool isOpenLinkExternal() const { return m_openLinkExternal; }
    void setCritical(bool critical) { m_critical = critical; }
    bool isCritical() const { return m_critical; }

private:
    QString m_title;
    QString m_contents;
    QString m_link;
    QString m_guid;
    bool m_openLinkExternal = false;
    bool m_critical = false;
};

// A parsed update feed.
class Appcast
{
public:
    QList<AppcastUpdate> updates() const { return m_updates; }
    void addUpdate(const AppcastUpdate& update) { m_updates.append(update); }
    QList<AppcastMessage> messages() const { return m_messages; }
    void addMessage(const AppcastMessage& message) { m_messages.append(message); }
    // Empties updates and messages together.
    void clear()
    {
        m_updates.clear();
        m_messages.clear();
    }

private:
    // Both lists keep the order in which items were added.
    QList<AppcastUpdate> m_updates;
    QList<AppcastMessage> m_messages;
};

} // namespace VelHelper
