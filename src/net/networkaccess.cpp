/*
 * Wraps the network manager so that each request is checked and bounded before Qt sees it. A
 * request marked by webOnlyRequest() for any scheme other than http or https gets a reply that
 * fails on its own; every other request has cookies turned off, asks for an uncompressed body and
 * gets a StallGuard. abortTransfer() stores its reason on the reply, and replyErrorText() returns
 * that reason before any other text, with URLs freed of user info.
 */
#include "networkaccess.h"

#include "stallguard.h"

#include <QCoreApplication>
#include <QNetworkReply>

namespace VelHelper {

namespace {

// The marker webOnlyRequest() sets and createRequest() reads.
const QNetworkRequest::Attribute webOnlyAttribute = QNetworkRequest::User;
const char* const abortReasonProperty = "velAbortReason";

// Finishes on the next turn of the event loop with an empty body and the error
// the manager gives a scheme it does not know.
class RefusedReply : public QNetworkReply
{
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent)
    {
        // Request, URL and operation are filled in so that handlers reading them find the same
        // values as on a real reply.
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        setError(ProtocolUnknownError, QCoreApplication::translate("QNetworkReply", "Protocol \"%1\" is unknown")
                                           .arg(request.url().scheme()));
        open(QIODevice::ReadOnly);
        // Marked finished before the queued signals, so a caller that asks right after get()
        // already sees a finished reply.
        setFinished(true);
        // Queued, so that connections made after get() returns still receive the error and
        // finished signals.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit errorOccurred(error());
                emit finished();
            },
            Qt::QueuedConnection);
    }

    // Nothing to stop: the reply is already finished.
    void abort() override {}

protected:
    // No body is ever read.
    qint64 readData(char*, qint64) override { return -1; }
};

} // namespace

bool NetworkAccessManager::isWebUrl(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

QNetworkRequest NetworkAccessManager::webOnlyRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(webOnlyAttribute, true);
    return request;
}

QNetworkReply* NetworkAccessManager::createRequest(Operation op, const QNetworkRequest& request,
                                                   QIODevice* outgoingData)
{
    if (request.attribute(webOnlyAttribute).toBool() && !isWebUrl(request.url()))
        return new RefusedReply(op, request, this);
    QNetworkRequest bounded(request);
    // Manual means the cookie jar is neither read nor written for this request.
    bounded.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    bounded.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt asks for gzip when the request names no encoding and inflates the
    // answer itself, without a bound: a small body could fill the memory.
    if (!bounded.hasRawHeader("Accept-Encoding"))
        bounded.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, bounded, outgoingData);
    // Only real transfers get a StallGuard; a refused reply finishes without one.
    new StallGuard(reply);
    return reply;
}

void abortTransfer(QNetworkReply* reply, const QString& reason)
{
    // The reason is stored before abort(), because abort() finishes the reply at once and the
    // finished handler reads the reason through replyErrorText().
    reply->setProperty(abortReasonProperty, reason);
    reply->abort();
}

QString shownUrl(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

QString replyErrorText(const QNetworkReply* reply, const QUrl& asGiven)
{
    const QString reason = reply->property(abortReasonProperty).toString();
    if (!reason.isEmpty())
        return reason;
    QString text = reply->errorString();
    for (const QUrl& url : {reply->url(), asGiven}) {
        if (url.userInfo().isEmpty())
            continue;
        for (const QString& form : {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()})
            text.replace(form, shownUrl(url));
    }
    return text;
}

} // namespace VelHelper
