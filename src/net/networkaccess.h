#pragma once

#include <QNetworkAccessManager>

class QNetworkReply;

namespace VelHelper {

// How log lines show a URL: never with its user name and password.
QString shownUrl(const QUrl& url);

// The reply's error text, with any repetition of its URL (or of the URL as the
// caller gave it) freed of user name and password. A transfer ended by
// abortTransfer() gives that reason instead.
QString replyErrorText(const QNetworkReply* reply, const QUrl& asGiven = QUrl());

// Ends a transfer for a reason of the agent's own; its reply finishes at once.
void abortTransfer(QNetworkReply* reply, const QString& reason);

// The agent's network access manager. Every transfer of it ends when it
// stalls (StallGuard), asks for the body uncompressed, so that no body grows
// in memory beyond what arrived, and neither sends nor keeps cookies: its
// requests are built from their URL alone, and one page's server must not
// follow the user into another page's launch. A request made by
// webOnlyRequest() for any scheme but http or https fails like a network
// error, where the plain manager would read a local file or a resource and so
// let a web page copy it into the agent's cache.
class NetworkAccessManager : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;

    static QNetworkRequest webOnlyRequest(const QUrl& url);
    // True for http and https addresses, in any letter case.
    static bool isWebUrl(const QUrl& url);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};

} // namespace VelHelper
