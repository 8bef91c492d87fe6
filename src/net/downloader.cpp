/*
 * Runs three kinds of GET through one manager: a file into memory, the update package to disk and
 * launch downloads shared through a cache. Each kind connects its finished handler on its first
 * request, and each handler gets every reply the manager finishes, so it ignores replies missing
 * from its own map. A launch request joins a running transfer as a waiter, takes a copy of a ready
 * package, or starts a transfer that is recorded in both m_appLaunchReplies and m_appLaunchCache.
 * When the transfer finishes, the handler settles the cache and answers the first request, then
 * each waiter.
 */
#include "downloader.h"

#include "freespace.h"
#include "localfile.h"
#include "logging.h"
#include "paceguard.h"
#include "replybody.h"
#include "streamingsave.h"

#include <QFile>
#include <QFileInfo>

namespace VelHelper {

namespace {

// The manager's user name and password are decoded once more before sending,
// so a URL carrying them percent-encoded twice still authenticates.
QUrl requestUrl(QUrl url)
{
    // Parses the already decoded text as an encoded URL and takes its text back, removing one more
    // level of percent-encoding; the result is set in DecodedMode, so any '%' left in it stays
    // literal.
    const auto decodedOnceMore = [](const QString& value) {
        return QUrl::fromEncoded(value.toLatin1(), QUrl::TolerantMode).toString();
    };
    // Each part is rewritten only when the URL has it.
    if (!url.userName().isEmpty())
        url.setUserName(decodedOnceMore(url.userName(QUrl::FullyDecoded)), QUrl::DecodedMode);
    if (!url.password().isEmpty())
        url.setPassword(decodedOnceMore(url.password(QUrl::FullyDecoded)), QUrl::DecodedMode);
    return url;
}

// The launch cache's key; a request and its finished transfer must form it
// alike. A manifest and a package never share a transfer, whatever their
// addresses and checksums; no URL holds a line break, so the parts cannot run
// into each other.
QString downloadIdentifier(const QUrl& url, const QString& checksum, bool inMemory)
{
    return (inMemory ? QStringLiteral("memory\n") : QStringLiteral("file\n")) + url.toString() + QLatin1Char('\n')
        + checksum;
}

} // namespace

Downloader::Downloader() = default;

// The flag connects a kind's finished handler only once, on its first request; UniqueConnection
// lets the three kinds share one sslErrors connection.
void Downloader::connectHandlers(bool& connected, void (Downloader::*handler)(QNetworkReply*))
{
    if (connected)
        return;
    connected = true;
    connect(&m_manager, &QNetworkAccessManager::finished, this, handler);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &Downloader::onSslError, Qt::UniqueConnection);
}

bool Downloader::DuplicatePackageInFolder(const QString& source, const QString& destination, QString* error)
{
    QFile package(source);
    // Room for the whole source is checked in the destination's folder before copying; when the
    // check refuses, `error` carries its reason, and the log line below shows either cause.
    if (Platform::leavesFreeSpace(QFileInfo(destination).path(), package.size(), error)) {
        if (package.copy(destination))
            return true;
        *error = package.errorString();
    }
    Logging(LogError) << "Could not copy the package " << source << " to " << destination << ": " << *error;
    return false;
}

// A copy is remembered with its entry, so that forgetting the copy forgets
// the package it came from.
bool Downloader::copyPackage(const QString& identifier, const QString& source, const QString& destination,
                             QString* error)
{
    if (!DuplicatePackageInFolder(source, destination, error))
        return false;
    // The copy is recorded only while the entry still exists, so forgetPackage() can later match
    // the destination.
    auto entry = m_appLaunchCache.find(identifier);
    if (entry != m_appLaunchCache.end())
        entry->copies << destination;
    return true;
}

// The errors are only logged and never ignored, so the reply ends with its TLS error and reaches
// its finished handler like any other failure.
void Downloader::onSslError(QNetworkReply*, const QList<QSslError>& errors)
{
    for (const QSslError& error : errors) {
        if (error.error() != QSslError::NoError)
            Logging(LogError) << "" << error.errorString();
    }
}

// --- file downloads ---------------------------------------------------------

void Downloader::doDownload(const QUrl& url, const QString& fileName, int type)
{
    connectHandlers(fileHandlersConnected, &Downloader::downloadFileFinished);
    QNetworkReply* reply = m_manager.get(NetworkAccessManager::webOnlyRequest(url));
    // The body object is a child of the reply; downloadFileFinished finds it with findChild() and
    // it goes when the reply is deleted.
    new MemoryBody(reply);
    m_fileReplies.insert(reply, DownloaderFile{type, fileName});
}

void Downloader::downloadFileFinished(QNetworkReply* reply)
{
    if (!m_fileReplies.contains(reply))
        return;
    const DownloaderFile file = m_fileReplies.take(reply);
    const QByteArray body = reply->findChild<MemoryBody*>()->data();
    // An empty body ends the request with no signal and no log line, whatever the error.
    if (!body.isEmpty()) {
        if (reply->error() == QNetworkReply::NoError)
            emit fileDone(body, file.fileName, file.type);
        else
            Logging(LogError) << "" << file.fileName << " failed: " << replyErrorText(reply);
    }
    reply->deleteLater();
}

// --- update downloads -------------------------------------------------------

QNetworkReply* Downloader::doDownload(const QUrl& url, const AppcastUpdate& update)
{
    connectHandlers(appcastHandlersConnected, &Downloader::appcastDownloadFinished);
    QNetworkReply* reply = m_manager.get(NetworkAccessManager::webOnlyRequest(requestUrl(url)));
    // The save path comes from the URL as given, not from the rewritten request URL.
    new StreamingSave(reply, updateFileLocation(url));
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::downloadProgress);
    m_appcastReplies.insert(reply, update);
    return reply;
}

void Downloader::appcastDownloadFinished(QNetworkReply* reply)
{
    // The error and its text are read before the map check because a failed commit below replaces
    // both.
    QNetworkReply::NetworkError error = reply->error();
    QString text = replyErrorText(reply);
    if (!m_appcastReplies.contains(reply))
        return;
    const AppcastUpdate update = m_appcastReplies.value(reply);
    if (error == QNetworkReply::NoError) {
        StreamingSave* save = reply->findChild<StreamingSave*>();
        if (!save->commit()) {
            // A failed commit is reported as a content error carrying the save's own text.
            error = QNetworkReply::UnknownContentError;
            text = save->errorString();
        }
    } else {
        Logging(LogError) << "Download of" << shownUrl(reply->url()) << " failed: " << text;
    }
    m_appcastReplies.remove(reply);
    // With several update downloads in flight, only the last one to finish emits done, with its
    // own update and result.
    if (m_appcastReplies.isEmpty())
        emit done(update, error, text);
    reply->deleteLater();
}

void Downloader::cancel()
{
    // The keys are copied first: abort() finishes each reply at once, and its handler removes it
    // from the map during the loop.
    const QList<QNetworkReply*> replies = m_appcastReplies.keys();
    for (QNetworkReply* reply : replies)
        reply->abort();
}

bool Downloader::isDownloading() const
{
    return !m_appcastReplies.isEmpty();
}

QString Downloader::updateFileLocation(const QUrl& url)
{
    return LocalFile::getDownloadLocation(url.toString(QUrl::RemoveUserInfo));
}

// --- launch downloads -------------------------------------------------------

void Downloader::doDownload(const QUrl& url, bool inMemory, const QString& uniqueId, const QString& archiveType,
                            const QString& checksum, const QString& filePath, DownloadClient* client)
{
    DownloaderFileEx record;
    record.client = client;
    record.url = url;
    record.uniqueId = uniqueId;
    record.archiveType = archiveType;
    record.checksum = checksum;
    record.filePath = filePath;
    record.inMemory = inMemory;

    const QString identifier = downloadIdentifier(url, checksum, inMemory);
    Logging(LogInfo) << "New download request with identifier: " << shownUrl(url) + checksum;

    // A running transfer takes the request as a waiter, a ready package is copied, and an entry
    // whose file is gone is dropped so that a new transfer starts.
    auto entry = m_appLaunchCache.find(identifier);
    if (entry != m_appLaunchCache.end()) {
        Logging(LogInfo) << "Existing download in progress for " << shownUrl(url) << ": " << checksum;
        if (!entry->ready) {
            Logging(LogInfo) << "Download not ready yet " << shownUrl(url) << ": " << checksum;
            // Waiters are keyed by client, so a second request from the same client replaces its
            // first.
            entry->waiters.insert(client, record);
            return;
        }
        // Only packages stay once finished, as long as their file does.
        if (QFile::exists(entry->filePath)) {
            Logging(LogInfo) << "Download already ready " << shownUrl(url) << ": " << checksum;
            QString error;
            // No copy is made when the request names the very file the transfer saved.
            const bool copied
                = filePath == entry->filePath || copyPackage(identifier, entry->filePath, filePath, &error);
            // The client is answered here, inside doDownload(), and gets its path even when the
            // copy failed.
            client->m_filePath = filePath;
            answerClient(client, copied, error, uniqueId);
            return;
        }
        Logging(LogInfo) << "Past download was erased and we will re-download it: " << shownUrl(url) << ": "
                         << checksum;
        m_appLaunchCache.erase(entry);
    }
    startLaunchDownload(identifier, record);
}

void Downloader::answerClient(DownloadClient* client, bool success, const QString& errorString,
                              const QString& uniqueId)
{
    // Marks the client before the broadcast, so that its isOwnCompletion() accepts this
    // completion.
    client->m_addressed = true;
    emit downloadComplete(success, errorString, uniqueId);
}

void Downloader::forgetPackage(const QString& filePath)
{
    for (auto entry = m_appLaunchCache.begin(); entry != m_appLaunchCache.end();) {
        // Only finished packages are matched, by their saved path or any copy; erase() returns the
        // next entry, which keeps the loop valid.
        if (entry->ready && !entry->inMemory && (entry->filePath == filePath || entry->copies.contains(filePath)))
            entry = m_appLaunchCache.erase(entry);
        else
            ++entry;
    }
}

QString Downloader::pendingPackage(const QUrl& url, const QString& checksum) const
{
    const auto entry = m_appLaunchCache.constFind(downloadIdentifier(url, checksum, false));
    // A finished entry gives an empty path, like a missing one: only a running transfer counts.
    return entry == m_appLaunchCache.constEnd() || entry->ready ? QString() : entry->filePath;
}

bool Downloader::isBeingDelivered(const QString& filePath) const
{
    return m_delivering.contains(filePath);
}

QStringList Downloader::pendingPackages() const
{
    QStringList paths;
    for (const DownloaderFileEx& entry : m_appLaunchCache) {
        if (entry.ready || entry.inMemory)
            continue;
        // Each running transfer gives its first request's path and each waiter's, so a path
        // appears once for each request that names it.
        paths << entry.filePath;
        for (const DownloaderFileEx& waiter : entry.waiters)
            paths << waiter.filePath;
    }
    return paths;
}

void Downloader::withdraw(DownloadClient* client, const QString& reason)
{
    for (auto reply = m_appLaunchReplies.begin(); reply != m_appLaunchReplies.end(); ++reply) {
        // A reference into the map, so clearing its client lasts while the transfer keeps running
        // for its waiters.
        DownloaderFileEx& first = reply.value();
        const auto entry = m_appLaunchCache.find(downloadIdentifier(first.url, first.checksum, first.inMemory));
        const bool hasEntry = entry != m_appLaunchCache.end();
        DownloaderFileEx request;
        if (first.client == client) {
            // The transfer still saves where the first request asked.
            request = first;
            first.client = nullptr;
        } else if (hasEntry && entry->waiters.contains(client)) {
            request = entry->waiters.take(client);
        } else {
            continue;
        }
        Logging(LogInfo) << "Download request withdrawn from " << shownUrl(request.url) << ": " << request.checksum
                         << ": " << reason;
        // Aborts only when no request at all still waits; the abort finishes the reply at once and
        // its handler runs, so after it only the copy in `request` is used.
        if (!first.client && (!hasEntry || entry->waiters.isEmpty()))
            abortTransfer(reply.key(), reason);
        // For example, when a waiter asked for the same path as the first request and the transfer
        // runs on, that path is still pending and the client gets an empty path.
        client->m_filePath = pendingPackages().contains(request.filePath) ? QString() : request.filePath;
        client->m_redirected = false;
        answerClient(client, false, reason, request.uniqueId);
        return;
    }
}

void Downloader::startLaunchDownload(const QString& identifier, DownloaderFileEx record)
{
    Logging(LogInfo) << "No existing download, will start a new download for " << shownUrl(record.url) << ": "
                     << record.checksum;
    // The record is flagged before it is copied into both maps: the reply's copy keeps the first
    // request and its client, the cache's copy collects waiters and readiness.
    connectHandlers(launchHandlersConnected, &Downloader::appLaunchDownloadFinished);
    QNetworkReply* reply = m_manager.get(NetworkAccessManager::webOnlyRequest(requestUrl(record.url)));
    if (record.inMemory) {
        new MemoryBody(reply);
        PaceGuard::limitManifest(reply);
    } else {
        new StreamingSave(reply, record.filePath, true);
        PaceGuard::limitPackage(reply);
    }
    record.downloading = true;
    m_appLaunchReplies.insert(reply, record);
    m_appLaunchCache.insert(identifier, record);
    Logging(LogInfo) << "Download started for " << shownUrl(record.url) << ": " << record.checksum;
}

void Downloader::appLaunchDownloadFinished(QNetworkReply* reply)
{
    Logging(LogInfo) << "appLaunchDownloadFinished() starting";
    // Update and file replies also reach this handler and are left alone.
    if (!m_appLaunchReplies.contains(reply)) {
        Logging(LogInfo) << "appLaunchDownloadFinished() exiting, not our own";
        return;
    }
    const DownloaderFileEx record = m_appLaunchReplies.take(reply);
    const QString url = shownUrl(record.url);
    Logging(LogInfo) << "appLaunchDownloadFinished() for file.downloading(" << int(record.downloading) << ") "
                     << url << ", first client: " << logPointer(record.client);

    // The request's URL is passed too, so user names and passwords in either form are removed from
    // the text.
    QString text = replyErrorText(reply, record.url);
    QByteArray body;
    bool success = false;
    // A redirect's body is no manifest or package, and redirects are not followed.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only a successful 3xx answer counts as a redirect; its target is shown without user info.
    const bool redirected = reply->error() == QNetworkReply::NoError && status >= 300 && status < 400;
    if (redirected) {
        text = QStringLiteral("Answered with a redirect (HTTP %1) to %2, which is not followed")
                   .arg(status)
                   .arg(shownUrl(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl()));
        Logging(LogError) << "Download of" << url << " failed: " << text;
    } else if (reply->findChild<ReplyBody*>()->isEmpty()) {
        Logging(LogError) << "reply->canReadLine() false for URL " << url << ", error: " << text;
    } else if (reply->error() == QNetworkReply::NoError) {
        if (record.inMemory) {
            body = reply->findChild<MemoryBody*>()->data();
            success = true;
        } else {
            StreamingSave* save = reply->findChild<StreamingSave*>();
            // A package counts as delivered only once its save is committed; a failed commit gives
            // the save's own error text.
            success = save->commit();
            if (!success)
                text = save->errorString();
        }
        if (success)
            Logging(LogInfo) << "emit downloadComplete for url:" << url;
    } else {
        Logging(LogError) << "" << record.filePath << " failed: " << text;
    }
    // No temporary file stays in the folder its clients clear.
    if (!success && !record.inMemory)
        reply->findChild<StreamingSave*>()->discard();

    // The cache is settled before the first completion: a client may start
    // further downloads from inside its slot. A manifest is fetched anew for
    // every later launch, so its entry goes once its clients are answered.
    QMap<DownloadClient*, DownloaderFileEx> waiters;
    const QString identifier = downloadIdentifier(record.url, record.checksum, record.inMemory);
    auto entry = m_appLaunchCache.find(identifier);
    if (entry != m_appLaunchCache.end()) {
        // The swap empties the entry's waiters, so a request arriving during the answers below is
        // neither answered twice nor lost: it finds either a ready entry or none.
        waiters.swap(entry->waiters);
        if (success && !record.inMemory)
            entry->ready = true;
        else
            m_appLaunchCache.erase(entry);
    }

    // A client answered first must not take away a file that those after it
    // are still to get.
    if (!record.inMemory) {
        // Each path is listed once for each request still to be answered, and deliver() removes
        // one occurrence; a withdrawn first request, with no client, adds nothing, because
        // deliver() skips it.
        if (record.client)
            m_delivering << record.filePath;
        for (const DownloaderFileEx& waiter : qAsConst(waiters))
            m_delivering << waiter.filePath;
    }
    // Every in-memory client gets the same body; a package client's path leaves m_delivering
    // before it is answered, so copies for later requests stay marked.
    const auto deliver = [&](const DownloaderFileEx& request, bool delivered, const QString& errorText) {
        if (!request.client)
            return;
        if (record.inMemory) {
            request.client->m_data = body;
        } else {
            request.client->m_filePath = request.filePath;
            m_delivering.removeOne(request.filePath);
        }
        request.client->m_redirected = redirected;
        answerClient(request.client, delivered, errorText, request.uniqueId);
    };
    // The first request is answered first and gets the file the transfer saved.
    deliver(record, success, text);
    for (const DownloaderFileEx& waiter : qAsConst(waiters)) {
        Logging(LogInfo) << "emitting signal for watcher client:" << logPointer(waiter.client);
        QString copyError;
        // On failure no copy is tried and each waiter gets the transfer's text; for example, a
        // package saved at /a/p.zip for a waiter that asked for /b/p.zip is copied there, and when
        // that copy fails the waiter gets false with the copy's reason while the first request got
        // true.
        const bool copied = !success || record.inMemory || waiter.filePath == record.filePath
            || copyPackage(identifier, record.filePath, waiter.filePath, &copyError);
        deliver(waiter, success && copied, copied ? text : copyError);
    }
    reply->deleteLater();
}

} // namespace VelHelper
