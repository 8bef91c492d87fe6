// Requests the agent core answers: parking, the answer signals and writing the answers.
#include "api.h"

#include "apianswers.h"
#include "logging.h"

#include <QUuid>

namespace VelHelper {

using namespace ApiAnswers;

namespace {

// Writes the body {"data": {"code": N, "msg": "..."}}, escaping the message with jsonEscaped so
// that a quote or backslash in it cannot break the JSON.
void sendMessage(mg_connection* conn, const QString& origin, int code, const QString& message)
{
    sendJsonHeaders(conn, origin, false);
    mg_printf_data(conn, "{\"data\": {\"code\": %d, \"msg\": \"%s\"}}", code, jsonEscaped(message).constData());
}

// A missing, non-numeric, zero or negative value gives 0: for example "30" gives 30, while "-5"
// and "abc" both give 0.
int heartbeatPeriod(const mg_connection* conn)
{
    QString text;
    requestVariable(conn, "heartbeat", &text);
    bool ok = false;
    const int period = text.toInt(&ok);
    return ok && period > 0 ? period : 0;
}

} // namespace

// Logs the given refusal text only when the request is refused; each caller picks its own status
// to return.
bool ApiWorker::queueFull(const char* refusal) const
{
    if (!parked.full())
        return false;
    Logging(LogError) << refusal;
    return true;
}

// Keeps the state as the connection's parameter, where handlerApiV1LaunchPoll and release look for
// it, and returns the identifier the core's answer must carry.
int ApiWorker::park(mg_connection* conn, int kind)
{
    ApiRequestState* state = parked.park(kind);
    conn->connection_param = state;
    return state->requestId;
}

// Clears the parameter before releasing, so a second call for the same connection returns null;
// the state is deleted later, so the caller can still read it in this pass.
ApiRequestState* ApiWorker::release(mg_connection* conn)
{
    auto* state = static_cast<ApiRequestState*>(conn->connection_param);
    if (!state)
        return nullptr;
    conn->connection_param = nullptr;
    parked.release(state);
    return state;
}

int ApiWorker::handlerApiV1Launch(mg_connection* conn, const QString&)
{
    if (queueFull("Too many launch requests queued -- rejecting with 429"))
        return 429;
    Logging(LogInfo) << "Launch requested from threadId: " << logThreadId();
    QString app;
    QString manifestUrl;
    QString args;
    QString taskId;
    requestVariable(conn, "app", &app);
    requestVariable(conn, "url", &manifestUrl);
    requestVariable(conn, "cla", &args);
    requestVariable(conn, "taskId", &taskId);
    const int heartbeat = heartbeatPeriod(conn);
    // A request without its own task identifier gets a fresh UUID written without braces.
    if (taskId.isEmpty())
        taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);

    const int requestId = park(conn, ApiRequestState::Launch);
    Logging(LogInfo) << "emit launchRequest for requestId: " << requestId;
    emit launchRequest(requestId, manifestUrl, app, args, taskId, heartbeat);
    // MG_MORE leaves the connection open with no answer written; handlerApiV1LaunchPoll writes the
    // answer once genericResponse has stored it.
    return MG_MORE;
}

int ApiWorker::handlerApiV1Heartbeat(mg_connection* conn, const QString&, QString& taskId)
{
    // Counts from now, whether its answer has to wait or is refused for room.
    keepAlives->arrived(taskId, KeepAliveBoard::HeartbeatRoute);
    if (queueFull("Too many requests queued -- rejecting with 429"))
        return 429;
    Logging(LogDebug) << "Heartbeat requested";
    emit heartbeatRequest(park(conn, ApiRequestState::Heartbeat), taskId);
    return MG_MORE;
}

int ApiWorker::handlerApiV1TaskStatus(mg_connection* conn, const QString&, QString& taskId, bool heartbeatRequested)
{
    // Only a status query that asks for a heartbeat counts as the task's keep-alive.
    if (heartbeatRequested)
        keepAlives->arrived(taskId, KeepAliveBoard::StatusQuery);
    if (queueFull("Too many requests queued -- rejecting with 503"))
        return 503;
    Logging(LogDebug) << "Task status requested";
    emit taskStatusRequest(park(conn, ApiRequestState::TaskStatus), taskId, heartbeatRequested);
    return MG_MORE;
}

void ApiWorker::genericResponse(int requestId, int resultCode, QString resultText)
{
    Logging(LogTrace) << "ApiWorker::genericResponse() with resultText: " << resultText;
    // The stored answer is written by handlerApiV1LaunchPoll; it fails when that request has been
    // released or was never issued.
    if (!parked.answer(requestId, resultCode, resultText))
        Logging(LogError) << "Cannot provide response for requestId" << requestId;
}

int ApiWorker::handlerApiV1LaunchPoll(mg_connection* conn)
{
    auto* waiting = static_cast<ApiRequestState*>(conn->connection_param);
    // Returns MG_FALSE while the answer is not yet stored, so the connection keeps waiting.
    if (!waiting || !waiting->responseReady)
        return MG_FALSE;
    const ApiRequestState* state = release(conn);
    const QString origin = originOf(conn);
    const int code = state->resultCode;

    if (code != 0) {
        // A failed task status with an HTTP error code, such as 404, returns that code instead of
        // writing a body; any other failure is written as status 500 with the code and text.
        if (state->kind == ApiRequestState::TaskStatus && code >= 400 && code <= 599)
            return code;
        mg_send_status(conn, 500);
        sendMessage(conn, origin, code, state->resultText);
    } else if (state->kind == ApiRequestState::TaskStatus) {
        sendJsonHeaders(conn, origin, true);
        // Already JSON; sent as it is, '%' and all.
        const QByteArray json = state->resultText.toUtf8();
        mg_send_data(conn, json.constData(), json.size());
    } else if (state->kind == ApiRequestState::Launch) {
        sendJsonHeaders(conn, origin, false);
        mg_printf_data(conn, "{\"data\": {\"code\": %d, \"taskId\": \"%s\"}}", 0,
                       jsonEscaped(state->resultText).constData());
    } else {
        sendMessage(conn, origin, 0, state->resultText);
    }
    return MG_TRUE;
}

} // namespace VelHelper
