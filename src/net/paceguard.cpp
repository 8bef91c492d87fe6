/*
 * Builds a guard that samples a reply's received byte count on a timer and aborts the transfer
 * when too little arrived across a sliding window. The two static entry points pick the window,
 * the number of checks per window, the byte floor and the error text. The guard, a child of the
 * reply, stores each downloadProgress total and compares the newest sample with the one a full
 * window older.
 */
#include "paceguard.h"

#include "networkaccess.h"

#include <QNetworkReply>

#include <limits>

namespace VelHelper {

namespace {

int windowInForce(int msec)
{
    const int shortened = qEnvironmentVariableIntValue(PaceGuard::shortenedWindowVariable);
    // An unset, zero or negative value, or one not shorter than msec, leaves msec; 500 with msec
    // 30000 gives 500.
    return shortened > 0 && shortened < msec ? shortened : msec;
}

QString secondsText(int msec)
{
    // Seconds with any fraction kept: 30000 gives "30", 500 gives "0.5".
    return QString::number(msec / 1000.0);
}

} // namespace

void PaceGuard::limitManifest(QNetworkReply* reply)
{
    const int msec = windowInForce(manifestDeadlineMsec);
    // A deadline is a window of one step whose floor no transfer reaches.
    new PaceGuard(reply, msec, 1, std::numeric_limits<qint64>::max(),
                  QStringLiteral("Download timed out: not done within %1 seconds").arg(secondsText(msec)));
}

void PaceGuard::limitPackage(QNetworkReply* reply)
{
    const int msec = windowInForce(lowSpeedMsec);
    // Six checks per window: with 30000 ms the timer fires every 5000 ms.
    new PaceGuard(reply, msec, 6, lowSpeedBytes,
                  QStringLiteral("Download timed out: less than %1 KiB arrived in %2 seconds")
                      .arg(lowSpeedBytes / 1024)
                      .arg(secondsText(msec)));
}

PaceGuard::PaceGuard(QNetworkReply* reply, int windowMsec, int steps, qint64 floorBytes, const QString& reason)
    : QObject(reply)
    , reply(reply)
    , steps(steps)
    , floorBytes(floorBytes)
    , reason(reason)
{
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytes) { received = bytes; });
    connect(reply, &QNetworkReply::finished, &timer, &QTimer::stop);
    connect(&timer, &QTimer::timeout, this, &PaceGuard::check);
    timer.start(windowMsec / steps);
}

void PaceGuard::check()
{
    history.append(received);
    // history starts as one 0, so the first comparison comes at check number steps, one full
    // window after start.
    if (history.size() <= steps)
        return;
    // Dropping the oldest sample keeps steps+1 of them, so the difference spans exactly one
    // window; for a manifest, one step and the largest floor make the first check abort any
    // unfinished reply.
    const qint64 inWindow = history.last() - history.takeFirst();
    if (inWindow < floorBytes && !reply->isFinished())
        abortTransfer(reply, reason);
}

} // namespace VelHelper
