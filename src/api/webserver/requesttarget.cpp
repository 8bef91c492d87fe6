/*
 * Turns raw request targets and form data into the values the head parser and handlers use.
 * isServableTarget judges a request line's target after originForm has reduced an absolute URL to
 * its path and query. normalisePath resolves dot and empty segments, and takes the shortcut of
 * alreadyNormal when nothing needs changing. percentDecode and hexValue are shared by these and by
 * findVariable, which pulls one named value out of URL-encoded form data.
 */
#include "requesttarget.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace WebServer {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

// True for an absolute path without escapes, empty or dot segments (a last
// empty one aside): the usual target, already in the form handlers see.
bool alreadyNormal(const char* path, size_t length)
{
    if (length == 0 || path[0] != '/')
        return false;
    size_t segmentStart = 1;
    // Runs one step past the end so the last segment is checked too. An empty segment is allowed
    // only there, so "/a/b/" passes, while "/a//b", "/a/./b" and any '%' go to the slow path.
    for (size_t i = 1; i <= length; ++i) {
        if (i < length && path[i] == '%')
            return false;
        if (i < length && path[i] != '/')
            continue;
        const char* segment = path + segmentStart;
        const size_t segmentLength = i - segmentStart;
        if ((segmentLength == 0 && i < length) || (segmentLength == 1 && segment[0] == '.')
            || (segmentLength == 2 && segment[0] == '.' && segment[1] == '.'))
            return false;
        segmentStart = i + 1;
    }
    return true;
}

} // namespace

std::string percentDecode(const char* text, size_t length, bool plusIsBlank)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // A '%' not followed by two hex digits is kept as it is: "100%" stays unchanged, while
        // "a%2Fb" becomes "a/b".
        if (c == '%' && i + 2 < length && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += (plusIsBlank && c == '+') ? ' ' : c;
        }
    }
    return out;
}

std::string originForm(const std::string& target)
{
    const size_t schemeEnd = target.find("://");
    if (target.empty() || target.front() == '/' || schemeEnd == std::string::npos || schemeEnd == 0
        || target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") != schemeEnd)
        return target;
    const size_t pathStart = target.find_first_of("/?#", schemeEnd + 3);
    if (pathStart == std::string::npos || target[pathStart] == '#')
        return "/";
    return target[pathStart] == '/' ? target.substr(pathStart) : "/" + target.substr(pathStart);
}

bool isServableTarget(const std::string& target, const char* method)
{
    const std::string origin = originForm(target);
    // A path with an escape that decodes to NUL is refused; a "%00" in the query is let through.
    if (origin.substr(0, origin.find('?')).find("%00") != std::string::npos)
        return false;
    if (origin.empty() || origin.front() == '/' || strcasecmp(method, "OPTIONS") == 0)
        return true;
    if (origin == "*")
        return false;
    // Authority form: a host, a colon and a port of digits, which may be empty.
    const size_t colon = origin.rfind(':');
    // With GET, "example.com:443" counts as authority form and is refused, while a target that
    // fits no form, such as "foo", is accepted.
    const bool authority =
        colon != std::string::npos && origin.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    return !authority || strcasecmp(method, "CONNECT") == 0;
}

std::string normalisePath(const char* rawPath, size_t length)
{
    if (alreadyNormal(rawPath, length))
        return std::string(rawPath, length);
    std::string decoded = percentDecode(rawPath, length, false);
    // The decoded text is cut at its first NUL byte.
    decoded.resize(std::strlen(decoded.c_str()));

    const bool absolute = !decoded.empty() && decoded.front() == '/';
    // With no '/' in the text, rfind gives npos and npos + 1 wraps to 0, so the tail is the whole
    // text.
    const std::string tail = decoded.substr(decoded.rfind('/') + 1);
    const bool trailingSlash = tail.empty() || tail == "." || tail == "..";
    std::vector<std::string> segments;
    for (size_t start = 0; start <= decoded.size();) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos)
            end = decoded.size();
        const std::string segment = decoded.substr(start, end - start);
        // Escapes are decoded before splitting, so "%2F" acts as a separator, and ".." above the
        // root is dropped. For example, "/a/b/../c/." keeps segments a and c, and because of the
        // trailing "." it becomes "/a/c/".
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }

    std::string path = absolute ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0)
            path += '/';
        path += segments[i];
    }
    if (trailingSlash && !segments.empty())
        path += '/';
    return path;
}

bool findVariable(const char* data, size_t length, const char* name, std::string* value)
{
    const size_t nameLength = std::strlen(name);
    const char* end = data + length;
    for (const char* pair = data; pair < end;) {
        const char* pairEnd = static_cast<const char*>(std::memchr(pair, '&', size_t(end - pair)));
        if (!pairEnd)
            pairEnd = end;
        // The name must be followed directly by '=' and is compared undecoded, in any letter case.
        // The first match wins: "a=1&b=2&b=3" with name "b" gives "2".
        if (size_t(pairEnd - pair) > nameLength && pair[nameLength] == '='
            && strncasecmp(pair, name, nameLength) == 0) {
            const char* text = pair + nameLength + 1;
            *value = percentDecode(text, size_t(pairEnd - text), true);
            return true;
        }
        pair = pairEnd + 1;
    }
    return false;
}

} // namespace WebServer
