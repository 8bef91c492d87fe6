#pragma once

#include <QObject>
#include <QTimer>

class QNetworkReply;

namespace VelHelper {

// Ends a transfer that receives nothing for stallMsec: counted from the
// request, which covers a connection that is not up in time, and again from
// each sign of life after it. A server that accepts and never answers would
// otherwise hold its launch, and every launch that joins its transfer, for
// good. The error text says "timed out", which the launch answers look for.
// Made a child of its reply.
class StallGuard : public QObject
{
    Q_OBJECT

public:
    static constexpr int stallMsec = 20000;

    explicit StallGuard(QNetworkReply* reply);

private:
    void expire();

    QNetworkReply* const reply;
    QTimer timer;
};

} // namespace VelHelper
