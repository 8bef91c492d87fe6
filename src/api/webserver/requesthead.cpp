#include "requesthead.h"

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace WebServer {

namespace {

// Room for "HTTP/1.1" and one byte more, which is enough to tell it apart.
constexpr size_t versionRoom = 9;
const char encodingName[] = "transfer-encoding";
const char chunkedValue[] = "chunked";

bool sameLetter(char c, char lower)
{
    return std::tolower(static_cast<unsigned char>(c)) == lower;
}

} // namespace

void RequestHead::reset()
{
    *this = RequestHead();
}

void RequestHead::refuse(int status)
{
    current = Refused;
    refusalStatus = status;
}

bool RequestHead::chunkedBody() const
{
    // The parser reads a body only for the methods that may have one.
    return encoding == Chunked
        && (strcasecmp(methodText.c_str(), "POST") == 0 || strcasecmp(methodText.c_str(), "PUT") == 0
            || strcasecmp(methodText.c_str(), "PATCH") == 0);
}

void RequestHead::takeText(char c)
{
    if (requestLine) {
        if (!methodDone) {
            if (c == ' ')
                methodDone = true;
            else if (methodText.size() < maxMethodLength)
                methodText += c;
            else {
                methodText.clear();
                methodDone = true;
            }
        }
        if (c == ' ')
            versionText.clear();
        else if (versionText.size() < versionRoom)
            versionText += c;
        return;
    }
    if (line.length() == 1 && (c == ' ' || c == '\t')) {
        // A continuation line: the previous header's value grows.
        if (afterEncodingLine)
            encoding = OtherEncoding;
        match = NoMatch;
        return;
    }
    switch (match) {
    case Name:
        if (matched < sizeof encodingName - 1 && sameLetter(c, encodingName[matched]))
            ++matched;
        else if (matched == sizeof encodingName - 1 && c == ':' && encoding == NoEncoding) {
            encoding = OtherEncoding;
            encodingLine = true;
            match = Blanks;
        } else
            match = NoMatch;
        break;
    case Blanks:
        if (c == ' ')
            break;
        match = Value;
        matched = 0;
        // fall through
    case Value:
        if (matched < sizeof chunkedValue - 1 && sameLetter(c, chunkedValue[matched])) {
            if (++matched == sizeof chunkedValue - 1) {
                encoding = Chunked;
                match = Tail;
            }
        } else
            match = NoMatch;
        break;
    case Tail:
        if (c != ' ' && c != '\t' && c != '\r') {
            encoding = OtherEncoding;
            match = NoMatch;
        }
        break;
    case NoMatch:
        break;
    }
}

void RequestHead::endLine()
{
    if (requestLine) {
        requestLine = false;
        methodDone = true;
        if (versionText != "HTTP/1.0" && versionText != "HTTP/1.1")
            refuse(400);
    } else if (line.length() == 0) {
        current = Complete;
    }
    afterEncodingLine = encodingLine;
    encodingLine = false;
    match = Name;
    matched = 0;
    line.reset();
}

size_t RequestHead::feed(const char* data, size_t length)
{
    size_t taken = 0;
    while (taken < length && (current == Empty || current == Reading)) {
        const char c = data[taken++];
        current = Reading;
        if (++bytes > maxBytes) {
            refuse(requestLine ? 414 : 431);
            break;
        }
        if (line.take(c, [this](char text) { takeText(text); }))
            endLine();
    }
    return taken;
}

void ChunkedBody::endSizeLine()
{
    // As the parser reads it: the last chunk's CRLF ends in an empty line,
    // which it skips; a size it cannot read, or one over the body's limit,
    // makes it fail the request, which needs no following either.
    const bool empty = line.length() == 0;
    line.reset();
    if (empty)
        return;
    char* end = nullptr;
    const long long size = std::strtoll(sizeText.c_str(), &end, 16);
    sizeText.clear();
    if ((*end != '\0' && *end != ' ') || size <= 0 || uint64_t(size) > maxBodyBytes - bodyBytes) {
        current = Done;
        return;
    }
    bodyBytes += uint64_t(size);
    dataLeft = uint64_t(size);
    current = Data;
}

size_t ChunkedBody::feed(const char* data, size_t length)
{
    size_t taken = 0;
    while (taken < length && (current == SizeLine || current == Data)) {
        if (current == Data) {
            const size_t skip = size_t(std::min<uint64_t>(dataLeft, length - taken));
            taken += skip;
            dataLeft -= skip;
            if (dataLeft == 0)
                current = SizeLine;
            continue;
        }
        const char c = data[taken++];
        if (line.take(c, [this](char text) { sizeText += text; }))
            endSizeLine();
        else if (line.length() > maxLineBytes)
            current = Refused;
    }
    return taken;
}

} // namespace WebServer
