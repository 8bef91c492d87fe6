#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace WebServer {

// Requests carry a few form variables; anything larger is refused with 413.
constexpr size_t maxBodyBytes = 64 * 1024;

// Lines as HTTP frames them: each ends at LF, with or without a CR before it;
// a CR anywhere else is no part of any line.
class HttpLine
{
public:
    enum Result { More, Ended, BadCr };
    // Takes one byte into `text`.
    Result take(char c, std::string* text)
    {
        if (carriageReturn) {
            carriageReturn = false;
            return c == '\n' ? Ended : BadCr;
        }
        if (c == '\n')
            return Ended;
        if (c == '\r')
            carriageReturn = true;
        else
            text->push_back(c);
        return More;
    }

private:
    bool carriageReturn = false;
};

// One request's head (request line and header fields), read as its bytes
// arrive, each byte once, and checked as RFC 9112 frames a request: the
// request line, every field line, and at the end the framing of the body.
class RequestHead
{
public:
    // Request line and header fields together, line ends included.
    static constexpr size_t maxBytes = 16 * 1024;

    enum State { Empty, Reading, Complete, Refused };
    enum Body { NoBody, Length, Chunked };

    // Takes bytes until the head is complete or refused; returns how many it took.
    size_t feed(const char* data, size_t length);
    void reset() { *this = RequestHead(); }

    State state() const { return current; }
    // 414 for a request line over the limit, 431 for a head over it, 413 for
    // a body announced over its limit, 417 for an Expect field other than
    // 100-continue, 501 for a transfer coding before chunked, and 400 for
    // any other request that cannot be read unambiguously.
    int refusal() const { return refusalStatus; }

    // Known once the request line has ended.
    const std::string& method() const { return methodText; }
    const std::string& target() const { return targetText; }
    int minorVersion() const { return minor; }
    bool isMethod(const char* name) const;

    // Known once complete.
    Body body() const { return bodyKind; }
    uint64_t contentLength() const { return length; }
    // Asked to answer "100 Continue" before the body comes.
    bool expectsContinue() const { return continueExpected; }
    // The first field of that name, in any letter case, or null.
    const char* field(const char* name) const;
    // Whether the Connection field lists the option, in any letter case.
    bool connectionOption(const char* option) const;

private:
    void endLine();
    bool readRequestLine();
    bool readField();
    void finish();
    void refuse(int status);

    State current = Empty;
    int refusalStatus = 0;
    size_t bytes = 0;
    HttpLine line;
    std::string lineText;
    bool requestLineRead = false;
    std::string methodText;
    std::string targetText;
    int minor = 1;
    std::vector<std::pair<std::string, std::string>> fields;
    Body bodyKind = NoBody;
    uint64_t length = 0;
    bool lengthSeen = false;
    bool continueExpected = false;
};

// A chunked body as its bytes arrive: strict size lines (hex digits, then
// nothing or an extension), a CRLF after each chunk's data, and a trailer
// section that is read and dropped. Each byte is looked at once.
class ChunkedBody
{
public:
    // A size line is a few hex digits; anything near this is no size line.
    static constexpr size_t maxLineBytes = 1024;

    enum State { SizeLine, Data, DataEnd, Trailer, Done, Refused };

    // Takes bytes until the body ends, appending its data to `body`; returns
    // how many it took.
    size_t feed(const char* data, size_t length, std::string* body);

    State state() const { return current; }
    // 400 for a size or line it cannot read, 413 for a body over the limit.
    int refusal() const { return refusalStatus; }

private:
    void endLine(size_t bodyBytes);
    void endSizeLine(size_t bodyBytes);
    void refuse(int status);

    State current = SizeLine;
    int refusalStatus = 0;
    HttpLine line;
    std::string lineText;
    size_t trailerBytes = 0;
    uint64_t dataLeft = 0;
};

} // namespace WebServer
