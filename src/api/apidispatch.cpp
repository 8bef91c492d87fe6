// Request dispatch: CORS pre-flight, method check, path split and the api/v1 route table.
#include "api.h"

#include "apianswers.h"
#include "buildconfig.h"
#include "logging.h"

namespace VelHelper {

using namespace ApiAnswers;

namespace {

const char allowedMethods[] = "PUT, POST, GET, OPTIONS";

void sendPreflight(mg_connection* conn, const QString& origin)
{
    mg_send_status(conn, 204);
    mg_send_header(conn, "Access-Control-Allow-Origin", origin.toUtf8().constData());
    mg_send_header(conn, "Access-Control-Allow-Methods", allowedMethods);
    mg_send_header(conn, "Access-Control-Max-Age", "30");
    mg_send_header(conn, "Access-Control-Allow-Headers", "content-type, accept");
}

void sendVersion(mg_connection* conn, const QString& origin)
{
    sendJsonHeaders(conn, origin, true);
    mg_printf_data(conn, "{\"version\": {\"apiMax\": %d, \"version\": \"%s\", \"build\": \"%d\"}}", 1,
                   VEL_DISPLAY_VERSION, VEL_BUILD_NUMBER);
}

// The settings hold the update feed and show the user's home path, and a
// cross-site form POST needs no pre-flight: only the panel's own pages (and
// callers that are no web page, which send no Origin) may use them. A page
// whose name was rebound to 127.0.0.1 is its own origin, so the Host must
// name this agent as well.
bool fromOwnOrigin(const mg_connection* conn)
{
    const char* hostHeader = mg_get_header(conn, "Host");
    if (!hostHeader)
        return false;
    const QString host = QString::fromUtf8(hostHeader);
    const QString port = QLatin1Char(':') + QString::number(conn->local_port);
    if (host.compare(QLatin1String("127.0.0.1") + port, Qt::CaseInsensitive) != 0
        && host.compare(QLatin1String("localhost") + port, Qt::CaseInsensitive) != 0)
        return false;
    const char* origin = mg_get_header(conn, "Origin");
    return !origin || !*origin
        || QString::fromUtf8(origin).compare(QLatin1String("https://") + host, Qt::CaseInsensitive) == 0;
}

// Browsers ask the user before a public page's script reaches this machine,
// but not before a navigation (a link, a form, location.href), the upload of
// a report the page asked for (Reporting-Endpoints, Report-To, CSP
// report-uri) to an address it names, or, in Firefox, a WebSocket. The routes
// that act serve none of them: Chromium's Reporting API uploads carry no
// Sec-Fetch headers, only their media types tell them; and this agent speaks
// no WebSocket, so a handshake is never a page's script using it. Fetch,
// XMLHttpRequest and clients that are no browser remain. Returns what the
// browser sent, for the log, or null.
const char* sentWithoutConsent(const mg_connection* conn)
{
    const char* mode = mg_get_header(conn, "Sec-Fetch-Mode");
    if (mode && qstricmp(mode, "navigate") == 0)
        return "navigation";
    if (const char* destination = mg_get_header(conn, "Sec-Fetch-Dest")) {
        for (const char* document : {"document", "iframe", "frame", "embed", "object"}) {
            if (qstricmp(destination, document) == 0)
                return "navigation";
        }
        if (qstricmp(destination, "report") == 0)
            return "report upload";
    }
    if (const char* contentType = mg_get_header(conn, "Content-Type")) {
        // type/subtype without letter case, parameters after ';'
        const QByteArray mediaType = QByteArray(contentType).split(';').first().trimmed().toLower();
        if (mediaType == "application/reports+json" || mediaType == "application/csp-report")
            return "report upload";
    }
    if (const char* upgrade = mg_get_header(conn, "Upgrade")) {
        for (const QByteArray& protocol : QByteArray(upgrade).split(',')) {
            if (protocol.trimmed().toLower() == "websocket")
                return "WebSocket handshake";
        }
    }
    return nullptr;
}

// The segments of the path as the client sent it, each decoded on its own, so
// that an escaped "/" stays inside its segment: a page's encodeURIComponent
// writes one for a task identifier that holds "/". Empty, "." and ".."
// segments count as in the server's decoded path; a trailing slash leaves an
// empty last segment.
QStringList pathSegments(const QByteArray& rawPath)
{
    const QList<QByteArray> raw = rawPath.split('/');
    QStringList segments;
    for (const QByteArray& segment : raw) {
        if (segment == "..") {
            if (!segments.isEmpty())
                segments.removeLast();
        } else if (!segment.isEmpty() && segment != ".") {
            QByteArray decoded(segment.size() + 1, '\0');
            decoded.resize(mg_url_decode(segment.constData(), size_t(segment.size()), decoded.data(),
                                         size_t(decoded.size()), 0));
            segments << QString::fromUtf8(decoded);
        }
    }
    const QByteArray& last = raw.last();
    if (!segments.isEmpty() && (last.isEmpty() || last == "." || last == ".."))
        segments << QString();
    return segments;
}

} // namespace

int ApiWorker::staticHandler(mg_connection* conn, mg_event ev)
{
    auto* worker = static_cast<ApiWorker*>(conn->server_param);
    if (!worker)
        return MG_TRUE;
    const int result = worker->handler(conn, ev);
    if (result < 3)
        return result;
    sendError(conn, originOf(conn), result);
    return MG_TRUE;
}

int ApiWorker::handler(mg_connection* conn, mg_event ev)
{
    switch (ev) {
    case MG_POLL:
        return conn->connection_param ? handlerApiV1LaunchPoll(conn) : MG_FALSE;
    case MG_AUTH:
        return MG_TRUE;
    case MG_CLOSE: {
        const ApiRequestState* state = release(conn);
        if (state && state->kind == ApiRequestState::Launch && !state->responseReady)
            emit launchAbandoned(state->requestId);
        return MG_FALSE;
    }
    case MG_REQUEST:
        return handleRequest(conn);
    }
    return MG_FALSE;
}

int ApiWorker::handleRequest(mg_connection* conn)
{
    const QString method = QString::fromUtf8(conn->request_method).toUpper();
    const QString origin = originOf(conn);
    if (method == QLatin1String("OPTIONS")) {
        sendPreflight(conn, origin);
        return MG_TRUE;
    }
    const bool get = method == QLatin1String("GET");
    if (!get && method != QLatin1String("POST") && method != QLatin1String("PUT"))
        return 405;

    const QByteArray rawPath(conn->raw_path);
    const int firstSlash = rawPath.indexOf('/');
    if (firstSlash < 0)
        return 500;
    const QStringList parts = pathSegments(rawPath.mid(firstSlash + 1));
    if (!parts.isEmpty() && parts.first().toLower() == QLatin1String("api"))
        return handlerApi(conn, origin, method, parts.mid(1));
    // Outside /api the server serves the control panel's files.
    return get ? MG_FALSE : 404;
}

int ApiWorker::handlerApi(mg_connection* conn, const QString& origin, const QString& method, const QStringList& parts)
{
    if (parts.isEmpty() || parts.first().compare(QLatin1String("v1"), Qt::CaseInsensitive) != 0)
        return 404;
    return handlerApiV1(conn, origin, method, parts.mid(1));
}

int ApiWorker::handlerApiV1(mg_connection* conn, const QString& origin, const QString& method, const QStringList& parts)
{
    if (parts.isEmpty())
        return 404;
    const QString route = parts.first().toLower();
    const bool get = method == QLatin1String("GET");
    if (route == QLatin1String("launch") || route == QLatin1String("tasks")) {
        if (const char* unconsented = sentWithoutConsent(conn)) {
            Logging(LogInfo) << "Refused a browser's" << unconsented << "to the" << route << "route with 403";
            return 403;
        }
    }

    if (route == QLatin1String("version") && get) {
        sendVersion(conn, origin);
        return MG_TRUE;
    }
    if (route == QLatin1String("tasks") && get) {
        if (parts.size() == 3 && parts.at(2).toLower() == QLatin1String("heartbeat")) {
            QString taskId = parts.at(1);
            return handlerApiV1Heartbeat(conn, origin, taskId);
        }
        if (parts.size() == 2 && !parts.at(1).isEmpty()) {
            QString taskId = parts.at(1);
            QString ignored;
            return handlerApiV1TaskStatus(conn, origin, taskId, requestVariable(conn, "heartbeat", &ignored));
        }
        QString allTasks;
        return handlerApiV1TaskStatus(conn, origin, allTasks, false);
    }
    if (route == QLatin1String("config")) {
        // A foreign page may not read even the refusal.
        if (!fromOwnOrigin(conn)) {
            sendError(conn, QString(), 403);
            return MG_TRUE;
        }
        if (get)
            handlerApiV1ConfigOutput(conn, origin);
        else
            handlerApiV1ConfigUpdate(conn, origin);
        return MG_TRUE;
    }
    if (route == QLatin1String("launch"))
        return handlerApiV1Launch(conn, origin);
    return 404;
}

} // namespace VelHelper
