/*
 * Reads a request head and a chunked body incrementally, so bytes can be passed in whatever pieces
 * they arrive. RequestHead::feed hands each byte to an HttpLine, which collects the line's text.
 * At each line end, endLine sends the line to readRequestLine or readField; the first empty line
 * after the request line goes to finish, which decides how the body is framed. Any failed check
 * calls refuse, which records the status and switches to Refused, so feed takes no more bytes.
 * ChunkedBody works the same way, switching between copying chunk data straight into the body and
 * reading size, chunk-end and trailer lines.
 */
#include "requesthead.h"
#include "requesttarget.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace WebServer {

namespace {

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The range check matters for c == 0: strchr also finds the string's terminating NUL, so
    // without it a NUL byte would pass as a token character.
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')
        || (u > 32 && u < 127 && std::strchr("!#$%&'*+-.^_`|~", c));
}

bool isToken(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& text, size_t from = 0, size_t to = std::string::npos)
{
    to = std::min(to, text.size());
    while (from < to && isBlank(text[from]))
        ++from;
    while (to > from && isBlank(text[to - 1]))
        --to;
    return text.substr(from, to - from);
}

// The comma-separated elements of a field's value, blanks around them trimmed.
std::vector<std::string> listElements(const std::string& value)
{
    std::vector<std::string> elements;
    // Runs up to and including value.size(), so the text after the last comma is still read. Empty
    // elements are dropped: "close, , keep-alive" gives two elements, and ", ," gives none.
    for (size_t start = 0; start <= value.size();) {
        size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string element = trimmed(value, start, end);
        if (!element.empty())
            elements.push_back(element);
        start = end + 1;
    }
    return elements;
}

} // namespace

bool RequestHead::isMethod(const char* name) const
{
    return strcasecmp(methodText.c_str(), name) == 0;
}

const char* RequestHead::field(const char* name) const
{
    for (const auto& entry : fields) {
        if (strcasecmp(entry.first.c_str(), name) == 0)
            return entry.second.c_str();
    }
    return nullptr;
}

bool RequestHead::connectionOption(const char* option) const
{
    for (const auto& entry : fields) {
        if (strcasecmp(entry.first.c_str(), "Connection") != 0)
            continue;
        for (const std::string& element : listElements(entry.second)) {
            if (strcasecmp(element.c_str(), option) == 0)
                return true;
        }
    }
    return false;
}

void RequestHead::refuse(int status)
{
    current = Refused;
    refusalStatus = status;
}

size_t RequestHead::feed(const char* data, size_t length)
{
    size_t taken = 0;
    // Stops once the head is complete or refused, leaving any bytes after it (a body or the next
    // request) to the caller.
    while (taken < length && (current == Empty || current == Reading)) {
        const char c = data[taken++];
        current = Reading;
        // Line ends count toward the limit. Before the request line has ended an overflow is 414,
        // and afterwards it is 431; the byte that crosses the limit is counted as taken.
        if (++bytes > maxBytes) {
            refuse(requestLineRead ? 431 : 414);
            break;
        }
        switch (line.take(c, &lineText)) {
        case HttpLine::More:
            break;
        case HttpLine::Ended:
            endLine();
            break;
        case HttpLine::BadCr:
            refuse(400);
            break;
        }
    }
    return taken;
}

void RequestHead::endLine()
{
    if (!requestLineRead) {
        // Empty lines before a request line are left over from a client's
        // previous message, and are ignored.
        if (!lineText.empty() && !readRequestLine())
            refuse(400);
    } else if (lineText.empty()) {
        finish();
    } else if (!readField()) {
        refuse(400);
    }
    lineText.clear();
}

bool RequestHead::readRequestLine()
{
    // Set before the checks, so a failed request line still counts as read and any later overflow
    // is reported as 431.
    requestLineRead = true;
    // Exactly two spaces are allowed: "GET /a HTTP/1.1" gives first = 3 and second = 6, so method
    // "GET", target "/a" and version "HTTP/1.1"; a missing or third space refuses the line.
    const size_t first = lineText.find(' ');
    const size_t second = first == std::string::npos ? first : lineText.find(' ', first + 1);
    if (second == std::string::npos || lineText.find(' ', second + 1) != std::string::npos)
        return false;
    methodText = lineText.substr(0, first);
    targetText = lineText.substr(first + 1, second - first - 1);
    const std::string version = lineText.substr(second + 1);
    if (!isToken(methodText) || targetText.empty() || (version != "HTTP/1.0" && version != "HTTP/1.1"))
        return false;
    for (const char c : targetText) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u == 127)
            return false;
    }
    minor = version.back() - '0';
    return isServableTarget(targetText, methodText.c_str());
}

bool RequestHead::readField()
{
    // No blank may start a line (an obsolete line folding) or stand before
    // the colon: either could make two readers see two different fields.
    const size_t colon = lineText.find(':');
    if (colon == std::string::npos)
        return false;
    // A blank before the colon, or at the start of the line, makes the name fail isToken, because
    // blanks are not token characters.
    std::string name = lineText.substr(0, colon);
    std::string value = trimmed(lineText, colon + 1);
    if (!isToken(name) || value.find('\0') != std::string::npos)
        return false;
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // Repeated with one value it says the same; with two it is a smuggler's.
        uint64_t announced = 0;
        for (const char c : value) {
            if (c < '0' || c > '9')
                return false;
            announced = announced * 10 + uint64_t(c - '0');
            // Checked after each digit, so a long run of digits is stopped before the 64-bit value
            // can overflow. Returning true keeps endLine from replacing the 413 with a 400.
            if (announced > maxBodyBytes) {
                refuse(413);
                return true;
            }
        }
        // An empty value is refused. A repeat is accepted only with the same value, and the field
        // is then stored twice.
        if (value.empty() || (lengthSeen && announced != length))
            return false;
        lengthSeen = true;
        length = announced;
    }
    fields.emplace_back(std::move(name), std::move(value));
    return true;
}

void RequestHead::finish()
{
    // Set first; any refuse below overwrites it with Refused, and returning its result skips the
    // remaining checks.
    current = Complete;
    int hosts = 0;
    std::vector<std::string> codings;
    bool expectation = false;
    bool otherExpectation = false;
    for (const auto& entry : fields) {
        if (strcasecmp(entry.first.c_str(), "Host") == 0)
            ++hosts;
        else if (strcasecmp(entry.first.c_str(), "Transfer-Encoding") == 0) {
            const std::vector<std::string> more = listElements(entry.second);
            codings.insert(codings.end(), more.begin(), more.end());
            if (more.empty())
                return refuse(400);
        } else if (strcasecmp(entry.first.c_str(), "Expect") == 0) {
            expectation = true;
            // The whole value is compared, so "100-continue, foo" also leads to 417.
            otherExpectation = otherExpectation || strcasecmp(entry.second.c_str(), "100-continue") != 0;
        }
    }
    if (hosts > 1 || (hosts == 0 && minor == 1))
        return refuse(400);
    bodyKind = lengthSeen && length > 0 ? Length : NoBody;
    if (!codings.empty()) {
        // Only the last coding frames the body, and an HTTP/1.0 reader or one
        // that goes by the length would frame it otherwise. Chunked applied
        // twice is no coding a sender may use, so it is no framing either.
        const auto chunked = [](const std::string& coding) { return strcasecmp(coding.c_str(), "chunked") == 0; };
        if (minor == 0 || lengthSeen || !chunked(codings.back())
            || std::count_if(codings.begin(), codings.end(), chunked) > 1)
            return refuse(400);
        // Reached only when chunked is last and appears once, so a larger count means another
        // coding comes before it: "gzip, chunked" gets 501.
        if (codings.size() > 1)
            return refuse(501);
        bodyKind = Chunked;
    }
    if (otherExpectation)
        return refuse(417);
    // An Expect on a request without a body, or on HTTP/1.0, is accepted but asks for no "100
    // Continue".
    continueExpected = expectation && minor == 1 && bodyKind != NoBody;
}

void ChunkedBody::refuse(int status)
{
    current = Refused;
    refusalStatus = status;
}

void ChunkedBody::endSizeLine(size_t bodyBytes)
{
    // Hex digits alone, or followed by an extension: no sign, blank or "0x".
    size_t digits = 0;
    uint64_t size = 0;
    // Reads hex digits up to the first other character: "1a;name=v" gives size 26 and stops at
    // ';'. The limit test inside the loop stops overlong digit runs before they can overflow.
    for (; digits < lineText.size() && hexValue(lineText[digits]) >= 0; ++digits) {
        size = size * 16 + uint64_t(hexValue(lineText[digits]));
        if (size > maxBodyBytes)
            return refuse(413);
    }
    const size_t rest = lineText.find_first_not_of(" \t", digits);
    // After the digits, only blanks followed by ';' may come: "1a ;x" is accepted, while "1a x",
    // "1a " and "+1a" are refused with 400.
    if (digits == 0 || (digits < lineText.size() && (rest == std::string::npos || lineText[rest] != ';')))
        return refuse(400);
    // Checks the room left instead of adding size to bodyBytes, so the total of all chunks stays
    // within maxBodyBytes.
    if (size > maxBodyBytes - bodyBytes)
        return refuse(413);
    dataLeft = size;
    current = size > 0 ? Data : Trailer;
}

void ChunkedBody::endLine(size_t bodyBytes)
{
    // In DataEnd only the empty line that closes a chunk's data is accepted. In Trailer each
    // non-empty line is discarded, and the first empty one ends the body.
    if (current == SizeLine)
        endSizeLine(bodyBytes);
    else if (current == DataEnd && !lineText.empty())
        refuse(400);
    else if (current == DataEnd)
        current = SizeLine;
    else if (lineText.empty())
        current = Done;
    lineText.clear();
}

size_t ChunkedBody::feed(const char* data, size_t length, std::string* body)
{
    size_t taken = 0;
    while (taken < length && current != Done && current != Refused) {
        // Chunk data bypasses HttpLine, so CR and LF inside it are copied unchanged; each copy is
        // capped by both dataLeft and the bytes at hand.
        if (current == Data) {
            const size_t piece = size_t(std::min<uint64_t>(dataLeft, length - taken));
            body->append(data + taken, piece);
            taken += piece;
            dataLeft -= piece;
            if (dataLeft == 0)
                current = DataEnd;
            continue;
        }
        const HttpLine::Result result = line.take(data[taken++], &lineText);
        // The trailer section shares the head's limit; its fields are dropped.
        const bool overLimit =
            current == Trailer ? ++trailerBytes > RequestHead::maxBytes : lineText.size() > maxLineBytes;
        // The trailer count runs across all its lines and includes line ends, while other lines
        // are limited by their own text; either excess is refused with 400, not 413 or 431.
        if (result == HttpLine::BadCr || overLimit)
            refuse(400);
        else if (result == HttpLine::Ended)
            endLine(body->size());
    }
    return taken;
}

} // namespace WebServer
