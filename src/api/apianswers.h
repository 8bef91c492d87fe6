#pragma once

#include "webserver.h"

#include <QByteArray>
#include <QString>

// The pieces every answer of the local API is written from.
namespace VelHelper {
namespace ApiAnswers {

// The request's "Origin" header, or "*" when it is absent or empty.
QString originOf(const mg_connection* conn);

// Status 200 (unless one was sent) with Content-Type and CORS headers.
void sendJsonHeaders(mg_connection* conn, const QString& origin, bool poweredBy);

// The plain-text error answer of `status`; statuses without one get 500's.
// A null origin leaves out the CORS header, so no page can read the answer.
void sendError(mg_connection* conn, const QString& origin, int status);

// UTF-8 text for inside a JSON string (appendJsonEscaped).
QByteArray jsonEscaped(const QString& text);

// Reads a request variable whole (query first, then body), cut at its first
// NUL. False when the variable is absent; present but empty gives true.
bool requestVariable(const mg_connection* conn, const char* name, QString* value);

} // namespace ApiAnswers
} // namespace VelHelper
