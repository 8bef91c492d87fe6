#include "networkaccess.h"

#include <QCoreApplication>
#include <QNetworkReply>

namespace VelHelper {

namespace {

const QNetworkRequest::Attribute webOnlyAttribute = QNetworkRequest::User;

// Finishes on the next turn of the event loop with an empty body and the error
// the manager gives a scheme it does not know.
class RefusedReply : public QNetworkReply
{
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        setError(ProtocolUnknownError, QCoreApplication::translate("QNetworkReply", "Protocol \"%1\" is unknown")
                                           .arg(request.url().scheme()));
        open(QIODevice::ReadOnly);
        setFinished(true);
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit errorOccurred(error());
                emit finished();
            },
            Qt::QueuedConnection);
    }

    void abort() override {}

protected:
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
    return QNetworkAccessManager::createRequest(op, request, outgoingData);
}

QString shownUrl(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

QString replyErrorText(const QNetworkReply* reply, const QUrl& asGiven)
{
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
