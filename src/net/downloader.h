#pragma once

#include "appcast.h"
#include "networkaccess.h"

#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QSslError>
#include <QUrl>

namespace VelHelper {

// Base of everything that waits for a launch download. The Downloader fills in
// m_filePath (a package) or m_data (an in-memory download), and m_redirected,
// before it emits the completion; a client keeps only completions carrying its own uniqueId
// and must live until its completion has been emitted or it has been withdrawn.
class DownloadClient : public QObject
{
    Q_OBJECT

public:
    DownloadClient() = default;

public slots:
    virtual void downloadComplete(bool success, QString errorString, QString uniqueId) = 0;

protected:
    // Completions are broadcast to every waiting client, and task identifiers
    // come from web pages, so two clients may share one: a client takes a
    // completion only when it carries its identifier and is addressed to it.
    bool isOwnCompletion(const QString& uniqueId, const QString& ownId) const
    {
        return m_addressed && uniqueId == ownId;
    }

    QString m_filePath;
    QByteArray m_data;
    // The server answered with a redirect, which is not followed.
    bool m_redirected = false;

private:
    bool m_addressed = false;

    friend class Downloader;
};

// One file download in flight.
struct DownloaderFile
{
    int type = 0;
    QString fileName;
};

// One launch-download request; also the entry of a transfer in the launch
// cache, with the requests that wait for it.
struct DownloaderFileEx
{
    DownloadClient* client = nullptr;
    QUrl url;
    QString uniqueId;
    QString archiveType;
    QString checksum;
    QString filePath;
    bool inMemory = false;
    bool downloading = false;
    QMap<DownloadClient*, DownloaderFileEx> waiters;
    bool ready = false;
    // Where the finished package was copied for other requests.
    QStringList copies;
};

// HTTP(S) GET downloads of three kinds, each answered by its own signal: a file
// into memory (fileDone), the self-update package to disk (done), and launch
// manifests and packages through a de-duplicating cache (downloadComplete),
// each transfer of those held to a pace (PaceGuard).
// No redirect is followed, no TLS error accepted. Lives on the main thread;
// every signal is emitted by a direct call, possibly inside doDownload().
class Downloader : public QObject
{
    Q_OBJECT

public:
    Downloader();

    void doDownload(const QUrl& url, const QString& fileName, int type);
    QNetworkReply* doDownload(const QUrl& url, const VelHelper::AppcastUpdate& update);
    void doDownload(const QUrl& url, bool inMemory, const QString& uniqueId, const QString& archiveType,
                    const QString& checksum, const QString& filePath, VelHelper::DownloadClient* client);
    // Aborts every update download in flight; each reports before this returns.
    void cancel();
    // Ends the wait of a launch-download client that nobody needs any more:
    // it is answered at once, with failure and `reason`, and its transfer
    // goes on only while another request waits for it. Its m_filePath is
    // left empty where that transfer still saves there for another request.
    // Nothing happens to a client that waits for nothing.
    void withdraw(DownloadClient* client, const QString& reason);
    bool isDownloading() const;
    // Where an update download of `url` is saved: named after the URL's text
    // without its user name and password, which would otherwise reach the
    // file name and the log lines that show it.
    static QString updateFileLocation(const QUrl& url);

    // Copies a finished package; an existing destination is kept. False,
    // logged, with the reason in `error`, when the copy failed or would leave
    // its file system short of free space (Platform::leavesFreeSpace), as a
    // download would.
    static bool DuplicatePackageInFolder(const QString& source, const QString& destination, QString* error);
    // Forgets the finished package saved at or copied to `filePath`, so that
    // the next request for it downloads it again instead of copying it.
    void forgetPackage(const QString& filePath);
    // Where the package of `url` and `checksum` is being saved while its
    // transfer runs; empty when none runs.
    QString pendingPackage(const QUrl& url, const QString& checksum) const;
    // Where every package whose transfer runs is being saved, or is to be
    // copied once it is done.
    QStringList pendingPackages() const;
    // Whether a request whose transfer has finished is yet to be answered
    // with the package at `filePath`: requests of one transfer may share
    // one file.
    bool isBeingDelivered(const QString& filePath) const;

signals:
    void fileDone(QByteArray array, QString fileName, int type);
    void done(VelHelper::AppcastUpdate aUpdate, QNetworkReply::NetworkError aError, QString aErrorString);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadComplete(bool success, QString errorString, QString uniqueId);

public slots:
    void downloadFileFinished(QNetworkReply* reply);
    void appcastDownloadFinished(QNetworkReply* reply);
    void appLaunchDownloadFinished(QNetworkReply* reply);
    void onSslError(QNetworkReply* reply, const QList<QSslError>& errors);

private:
    void connectHandlers(bool& connected, void (Downloader::*handler)(QNetworkReply*));
    void startLaunchDownload(const QString& identifier, DownloaderFileEx record);
    void answerClient(DownloadClient* client, bool success, const QString& errorString, const QString& uniqueId);
    bool copyPackage(const QString& identifier, const QString& source, const QString& destination, QString* error);

    NetworkAccessManager m_manager;
    QMap<QNetworkReply*, VelHelper::AppcastUpdate> m_appcastReplies;
    QMap<QNetworkReply*, DownloaderFile> m_fileReplies;
    QMap<QNetworkReply*, DownloaderFileEx> m_appLaunchReplies;
    QMap<QString, DownloaderFileEx> m_appLaunchCache;
    // The package paths of the requests of finished transfers that are
    // still to be answered, once for each.
    QStringList m_delivering;
    bool fileHandlersConnected = false;
    bool appcastHandlersConnected = false;
    bool launchHandlersConnected = false;
};

} // namespace VelHelper
