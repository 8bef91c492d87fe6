/*
 * Builds the shared parts of the local API's answers on the mg_ server calls. It reads the
 * request's origin, writes JSON and CORS headers, sends fixed error bodies, escapes text for JSON
 * and reads request variables into Qt strings.
 */
#include "apianswers.h"

#include "jsontext.h"

#include <cstring>

namespace VelHelper {
namespace ApiAnswers {

QString originOf(const mg_connection* conn)
{
    const char* origin = mg_get_header(conn, "Origin");
    // An empty header counts as absent, so originOf never returns a null string.
    return origin && *origin ? QString::fromUtf8(origin) : QStringLiteral("*");
}

void sendJsonHeaders(mg_connection* conn, const QString& origin, bool poweredBy)
{
    mg_send_header(conn, "Content-Type", "application/json");
    mg_send_header(conn, "Access-Control-Allow-Origin", origin.toUtf8().constData());
    if (poweredBy)
        mg_send_header(conn, "X-Powered-By", "Velmarion");
}

void sendError(mg_connection* conn, const QString& origin, int status)
{
    const char* body;
    // Only the listed statuses keep their code; any other status, such as 418, is sent as 500 with
    // its body.
    switch (status) {
    case 403: body = "403 Forbidden"; break;
    case 404: body = "404 Not Found"; break;
    case 405: body = "405 Method Not Allowed"; break;
    case 429: body = "429 Too Many Requests"; break;
    case 503: body = "503 Service Unavailable"; break;
    default:
        status = 500;
        body = "500 Internal Server Error";
    }
    mg_send_status(conn, status);
    // A null origin differs from an empty one here, and originOf never yields null.
    if (!origin.isNull())
        mg_send_header(conn, "Access-Control-Allow-Origin", origin.toUtf8().constData());
    // A 405 tells the client which methods it may use, the same set the pre-flight answer lists.
    if (status == 405)
        mg_send_header(conn, "Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS");
    mg_send_data(conn, body, int(std::strlen(body)));
}

QByteArray jsonEscaped(const QString& text)
{
    QByteArray out;
    appendJsonEscaped(&out, text);
    return out;
}

bool requestVariable(const mg_connection* conn, const char* name, QString* value)
{
    // A decoded value is never longer than the text it comes from.
    const size_t queryLength = conn->query_string ? std::strlen(conn->query_string) : 0;
    // One byte more for the terminating NUL: a 20-byte query with no body gives a 21-byte buffer.
    QByteArray buffer(int(qMax(queryLength, conn->content_len)) + 1, '\0');
    if (mg_get_var(conn, name, buffer.data(), size_t(buffer.size())) < 0)
        return false;
    // Up to the first NUL: past it, a task identifier would name another
    // task's output file.
    *value = QString::fromUtf8(buffer.constData(), int(std::strlen(buffer.constData())));
    return true;
}

} // namespace ApiAnswers
} // namespace VelHelper
