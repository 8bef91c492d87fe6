#include "streamingsave.h"

#include "freespace.h"
#include "logging.h"
#include "networkaccess.h"

#include <QFileInfo>
#include <QNetworkReply>

namespace VelHelper {

StreamingSave::StreamingSave(QNetworkReply* reply, const QString& fileName, bool keepFreeSpace)
    : ReplyBody(reply)
    , file(fileName)
    , keepFreeSpace(keepFreeSpace)
{
    if (!keepFreeSpace)
        return;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        // A negative size, which the network layer passes on, tells nothing.
        const QVariant announced = this->reply->header(QNetworkRequest::ContentLengthHeader);
        if (!failed && announced.isValid() && announced.toLongLong() >= 0 && !isErrorPage())
            hasRoomFor(announced.toLongLong());
    });
}

bool StreamingSave::isErrorPage() const
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
}

bool StreamingSave::hasRoomFor(qint64 bytes)
{
    QString why;
    if (!keepFreeSpace || Platform::leavesFreeSpace(QFileInfo(file.fileName()).path(), bytes, &why))
        return true;
    Logging(LogError) << "Could not download " << file.fileName() << ": " << why;
    failed = true;
    abortTransfer(reply, why);
    return false;
}

void StreamingSave::take(const QByteArray& piece)
{
    // An error page is taken too, or the capped read buffer would hold the
    // transfer back for good; only whether it had a body matters to the
    // failure report.
    if (failed || isErrorPage() || !hasRoomFor(piece.size()))
        return;
    if (!opened && !open())
        return;
    if (file.write(piece) != piece.size()) {
        Logging(LogError) << "File operation failed for " << file.fileName() << ": " << file.errorString();
        failed = true;
    }
}

bool StreamingSave::open()
{
    if (!file.open(QIODevice::WriteOnly)) {
        Logging(LogError) << "Could not open " << file.fileName() << " for writing: " << file.errorString();
        failed = true;
        return false;
    }
    Logging(LogInfo) << "Success opening file " << file.fileName() << " for writing.";
    opened = true;
    return true;
}

void StreamingSave::discard()
{
    failed = true;
    if (!opened)
        return;
    // A save file whose writing was cancelled removes its temporary file on commit.
    file.cancelWriting();
    file.commit();
}

bool StreamingSave::commit()
{
    takeArrived();
    if (!opened && !failed)
        open();
    if (failed)
        return false;
    if (!file.commit()) {
        Logging(LogError) << "Failed to finalize writing for " << file.fileName() << ": " << file.errorString();
        return false;
    }
    Logging(LogDebug) << "Download complete for " << file.fileName();
    return true;
}

} // namespace VelHelper
