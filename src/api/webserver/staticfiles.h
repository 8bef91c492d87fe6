#pragma once

namespace WebServer {

struct Connection;

// Answers a GET the handler declined with a file below the document root:
// index.html for a folder, 404 when missing, hidden or outside the root.
void serveFile(Connection* conn);

} // namespace WebServer
