#include "streamingsave.h"

#include "logging.h"

#include <QNetworkReply>

namespace VelHelper {

StreamingSave::StreamingSave(QNetworkReply* reply, const QString& fileName)
    : ReplyBody(reply)
    , file(fileName)
{
}

void StreamingSave::take(const QByteArray& piece)
{
    // An error page is taken too, or the capped read buffer would hold the
    // transfer back for good; only whether it had a body matters to the
    // failure report.
    if (failed || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400)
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
