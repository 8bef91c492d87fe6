#pragma once

#include <QObject>

class QNetworkReply;

namespace VelHelper {

// Takes a reply's body while it arrives, so the network layer never holds more
// than a small read buffer of it; a subclass decides where the pieces go. Made
// a child of its reply.
class ReplyBody : public QObject
{
    Q_OBJECT

public:
    // Whether no body byte has been taken so far.
    bool isEmpty() const { return taken == 0; }

protected:
    explicit ReplyBody(QNetworkReply* reply);

    // Hands every byte that has arrived to take().
    void takeArrived();
    virtual void take(const QByteArray& piece) = 0;

    QNetworkReply* const reply;

private:
    qint64 taken = 0;
};

// A body kept in memory: a manifest, a feed or a release-notes image. One
// larger than maxSize ends its transfer at once, with no more than that held.
class MemoryBody : public ReplyBody
{
    Q_OBJECT

public:
    static constexpr int maxSize = 4 * 1024 * 1024;

    explicit MemoryBody(QNetworkReply* reply);

    // The whole body once the reply has finished.
    QByteArray data();

private:
    void take(const QByteArray& piece) override;

    QByteArray body;
    bool tooLarge = false;
};

} // namespace VelHelper
