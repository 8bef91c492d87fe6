#pragma once

#include <QNetworkAccessManager>

class QNetworkReply;

namespace VelHelper {

// How log lines show a URL: never with its user name and password.
QString shownUrl(const QUrl& url);

// The reply's error text, with any repetition of its URL (or of the URL as the
// caller gave it) freed of user name and password.
QString replyErrorText(const QNetworkReply* reply, const QUrl& asGiven = QUrl());

// A network access manager that can keep single requests to the web: a
// request made by webOnlyRequest() for any scheme but http or https fails like
// a network error, where the plain manager would read a local file or a
// resource and so let a web page copy it into the agent's cache.
class NetworkAccessManager : public QNetworkAccessManager
{
public:
    static QNetworkRequest webOnlyRequest(const QUrl& url);
    // True for http and https addresses, in any letter case.
    static bool isWebUrl(const QUrl& url);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};

} // namespace VelHelper
