#include "parkedrequests.h"

namespace VelHelper {

ApiRequestState::ApiRequestState(int kind, int requestId)
    : kind(kind)
    , requestId(requestId)
{
}

bool ParkedRequests::full() const
{
    // Identifiers in use are the unanswered ones and those of the waiting
    // requests whose answer is stored but not yet written: fewer than
    // maxWaiting of the latter, so below this bound one is always free.
    return requests.size() >= maxWaiting || unanswered.size() >= lastRequestIdValue - maxWaiting;
}

ApiRequestState* ParkedRequests::park(int kind)
{
    // Skips the identifiers in use, so no two requests share one.
    do
        lastRequestId = lastRequestId < lastRequestIdValue ? lastRequestId + 1 : 1;
    while (unanswered.contains(lastRequestId) || requests.contains(lastRequestId));
    auto* state = new ApiRequestState(kind, lastRequestId);
    requests.insert(lastRequestId, state);
    unanswered.insert(lastRequestId);
    return state;
}

void ParkedRequests::release(ApiRequestState* state)
{
    requests.remove(state->requestId);
    // The caller may still read its fields in this poll step.
    state->deleteLater();
}

bool ParkedRequests::answer(int requestId, int resultCode, const QString& resultText)
{
    unanswered.remove(requestId);
    ApiRequestState* state = requests.value(requestId);
    if (!state)
        return false;
    state->responseReady = true;
    state->resultCode = resultCode;
    state->resultText = resultText;
    return true;
}

} // namespace VelHelper
