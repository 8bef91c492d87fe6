#include "streamingsave.h"

#include "logging.h"

#include <QNetworkReply>

namespace VelHelper {

namespace {

const qint64 pieceSize = 1024 * 1024;
const qint64 readBufferSize = 64 * 1024;

} // namespace

StreamingSave::StreamingSave(QNetworkReply* reply, const QString& fileName)
    : QObject(reply)
    , reply(reply)
    , file(fileName)
{
    // Holds the network layer back while the disk is behind, which bounds the
    // memory a large download takes. The cap also sizes the network thread's
    // hand-overs: 64 KiB took a third less time on loopback than 8 MiB, and
    // smaller caps cost more hand-overs than they save.
    reply->setReadBufferSize(readBufferSize);
    connect(reply, &QIODevice::readyRead, this, &StreamingSave::takeArrived);
}

void StreamingSave::takeArrived()
{
    // An error page is taken too, or the capped read buffer would hold the
    // transfer back for good; only its newline matters to the failure report.
    const bool errorPage = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400;
    if (!errorPage && !opened && !failed)
        open();
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(pieceSize);
        newline = newline || piece.contains('\n');
        if (failed || errorPage)
            continue;
        if (file.write(piece) != piece.size()) {
            Logging(LogError) << "File operation failed for " << file.fileName() << ": " << file.errorString();
            failed = true;
        }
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
