#pragma once

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

namespace VelHelper {

// One request that waits for the agent core's answer, kept as the
// connection's parameter and in ParkedRequests until it is released.
class ApiRequestState : public QObject
{
    Q_OBJECT

public:
    enum Kind { Launch = 1, Heartbeat = 2, TaskStatus = 3 };

    ApiRequestState(int kind, int requestId);

    int kind;
    int requestId;
    bool responseReady = false;
    int resultCode = 0;
    QString resultText;
};

// The requests that wait for the agent core's answer, by identifier. The
// identifiers run from 1 to 65535 and then from 1 again, and the core goes on
// with a request whose connection closed. So an identifier is issued again
// only once the core has answered it: an answer computed for a request that
// has gone then reaches no later request.
class ParkedRequests
{
public:
    static constexpr int maxWaiting = 5;
    static constexpr int lastRequestIdValue = 65535;

    // Whether a new request must be refused: five wait, or next to every
    // identifier still awaits its answer.
    bool full() const;
    // A new waiting request under the next free identifier; only when not full().
    ApiRequestState* park(int kind);
    // After its answer was written or its connection closed. Without its
    // answer, its identifier stays unissued until the answer comes.
    void release(ApiRequestState* state);
    // Stores the core's answer in its request; false when that request is
    // released or was never issued (the answer is then dropped).
    bool answer(int requestId, int resultCode, const QString& resultText);

private:
    int lastRequestId = 0;
    QMap<int, ApiRequestState*> requests;
    QSet<int> unanswered;
};

} // namespace VelHelper
