/*
 * Answers a request from the files below the document root. serveFile() resolves the normalised
 * path to a regular file, or to a folder's index.html, skips anything matched by the '|'-separated
 * hide patterns, and queues the file in the server's shared chunk buffer as a Content-Length
 * answer typed by its extension. Every failure along the way answers 404.
 */
#include "staticfiles.h"

#include "server_p.h"

#include <event2/buffer.h>

#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WebServer {

namespace {

bool globMatch(const char* pattern, const char* patternEnd, const char* path)
{
    for (; pattern < patternEnd; ++pattern, ++path) {
        if (*pattern == '*') {
            const bool anyDepth = pattern + 1 < patternEnd && pattern[1] == '*';
            const char* rest = pattern + (anyDepth ? 2 : 1);
            // Tries the rest of the pattern at each later start, shortest first, and gives up at
            // the end of the path or, for a single '*', at a slash.
            for (const char* tail = path;; ++tail) {
                if (globMatch(rest, patternEnd, tail))
                    return true;
                if (!*tail || (!anyDepth && *tail == '/'))
                    return false;
            }
        }
        if (*pattern != *path)
            return false;
    }
    // The pattern is used up, so the path must be too.
    return !*path;
}

bool matchesPatterns(const char* patterns, const char* path)
{
    while (*patterns) {
        const char* end = std::strchr(patterns, '|');
        if (!end)
            end = patterns + std::strlen(patterns);
        // An empty alternative, as in "a||b", is skipped rather than matched.
        if (end > patterns && globMatch(patterns, end, path))
            return true;
        patterns = *end ? end + 1 : end;
    }
    return false;
}

const char* contentType(const std::string& path)
{
    static const struct { const char* extension; const char* type; } types[] = {
        {".html", "text/html"}, {".htm", "text/html"}, {".css", "text/css"},
        {".js", "application/javascript"}, {".json", "application/json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
    };
    const size_t dot = path.rfind('.');
    // A dot counts only in the last segment, so "/v1.2/readme" is "text/plain". The comparison
    // ignores letter case, so ".PNG" gives "image/png".
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        for (const auto& entry : types) {
            if (strcasecmp(path.c_str() + dot, entry.extension) == 0)
                return entry.type;
        }
    }
    return "text/plain";
}

// The uri is already normalised, so an absolute one cannot leave the root.
bool resolve(const mg_server* server, const std::string& uri, std::string* relative, struct stat* info)
{
    if (server->documentRoot.empty() || uri.empty() || uri.front() != '/')
        return false;
    *relative = uri;
    // A folder gets "index.html" appended, with a slash first if the path lacks one. The path is
    // checked again, so a folder without an index fails.
    if (stat((server->documentRoot + *relative).c_str(), info) == 0 && S_ISDIR(info->st_mode)) {
        if (relative->back() != '/')
            *relative += '/';
        *relative += "index.html";
        if (stat((server->documentRoot + *relative).c_str(), info) != 0)
            return false;
    }
    // The hide patterns see the final path, index.html included.
    return S_ISREG(info->st_mode) && !matchesPatterns(server->hiddenPatterns.c_str(), relative->c_str());
}

} // namespace

void serveFile(Connection* conn)
{
    std::string relative;
    struct stat info{};
    int fd = -1;
    if (!resolve(conn->server, conn->path, &relative, &info)
        || (fd = open((conn->server->documentRoot + relative).c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        sendPlainAnswer(conn, 404);
        return;
    }
    evbuffer* body = conn->server->chunk;
    // The segment closes fd once freed, both here and in the buffer that holds it.
    evbuffer_file_segment* segment = evbuffer_file_segment_new(fd, 0, info.st_size, EVBUF_FS_CLOSE_ON_FREE);
    if (!segment) {
        // The segment was not made, so it cannot close fd.
        close(fd);
        sendPlainAnswer(conn, 404);
        return;
    }
    evbuffer_add_file_segment(body, segment, 0, info.st_size);
    evbuffer_file_segment_free(segment);

    addHeader(conn, "Content-Type", contentType(relative));
    sendAnswer(conn, 200, body);
}

} // namespace WebServer
