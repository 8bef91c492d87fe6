/*
 * Arms a single-shot timer for stallMsec at construction and restarts it on each encryption,
 * header change, progress or readable-data signal from the reply; if it fires before the reply has
 * finished, the transfer is aborted with a "timed out" reason.
 */
#include "stallguard.h"

#include "networkaccess.h"

#include <QNetworkReply>

namespace VelHelper {

StallGuard::StallGuard(QNetworkReply* reply)
    : QObject(reply)
    , reply(reply)
{
    timer.setSingleShot(true);
    timer.setInterval(stallMsec);
    connect(&timer, &QTimer::timeout, this, &StallGuard::expire);
    const auto restart = [this] { timer.start(); };
    connect(reply, &QNetworkReply::encrypted, this, restart);
    connect(reply, &QNetworkReply::metaDataChanged, this, restart);
    connect(reply, &QNetworkReply::downloadProgress, this, restart);
    connect(reply, &QIODevice::readyRead, this, restart);
    connect(reply, &QNetworkReply::finished, &timer, &QTimer::stop);
    timer.start();
}

void StallGuard::expire()
{
    // A reply already finished is left alone.
    if (reply->isFinished())
        return;
    abortTransfer(reply, QStringLiteral("Download timed out: nothing received for %1 seconds").arg(stallMsec / 1000));
}

} // namespace VelHelper
