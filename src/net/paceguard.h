#pragma once

#include <QObject>
#include <QTimer>
#include <QVector>

class QNetworkReply;

namespace VelHelper {

// Ends a launch download that brings too little for too long, which
// StallGuard never sees as long as a byte comes now and then. While its
// download runs a launch holds a runner slot, and its page a place among the
// requests that may wait, and launches of one address share one transfer:
// without a bound on its pace, one crawling server would hold them all. The
// error text says "timed out", which the launch answers look for. Made a
// child of its reply.
class PaceGuard : public QObject
{
    Q_OBJECT

public:
    // A manifest is small: done within this from its request, or failed.
    static constexpr int manifestDeadlineMsec = 30000;
    // A package fails once fewer than lowSpeedBytes have arrived in the last
    // lowSpeedMsec, judged every sixth of that.
    static constexpr int lowSpeedMsec = 30000;
    static constexpr qint64 lowSpeedBytes = 16 * 1024;
    // Shortens both figures, never lengthens them, so that tests need not
    // wait half a minute; milliseconds.
    static constexpr const char* shortenedWindowVariable = "VELMARION_HELPER_LAUNCH_DOWNLOAD_WINDOW_MSEC";

    static void limitManifest(QNetworkReply* reply);
    static void limitPackage(QNetworkReply* reply);

private:
    PaceGuard(QNetworkReply* reply, int windowMsec, int steps, qint64 floorBytes, const QString& reason);
    void check();

    QNetworkReply* const reply;
    const int steps;
    const qint64 floorBytes;
    const QString reason;
    qint64 received = 0;
    // What had arrived at each of the last `steps` checks, and before them.
    QVector<qint64> history{0};
    QTimer timer;
};

} // namespace VelHelper
