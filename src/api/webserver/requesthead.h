#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace WebServer {

// Requests carry a few form variables; anything larger is refused with 413.
constexpr size_t maxBodyBytes = 64 * 1024;

// Lines as the HTTP parser reads them: each ends at LF, and a CR right before
// the LF is no part of it.
class HttpLine
{
public:
    // Takes one byte and hands the line's text on to `text` byte by byte (a
    // CR once it is known to be text); true when the byte ended the line.
    template <typename Text>
    bool take(char c, Text text)
    {
        if (c == '\n') {
            carriageReturn = false;
            return true;
        }
        if (carriageReturn) {
            ++textLength;
            text('\r');
        }
        carriageReturn = c == '\r';
        if (!carriageReturn) {
            ++textLength;
            text(c);
        }
        return false;
    }
    // The text's length so far; after the line's end, its whole length.
    size_t length() const { return textLength; }
    void reset() { *this = HttpLine(); }

private:
    size_t textLength = 0;
    bool carriageReturn = false;
};

// Follows one request's head (request line and headers) as its bytes arrive,
// without keeping them: where it ends, the method text, whether a chunked
// body follows, and whether it has to be refused before the HTTP parser sees
// it. Each byte is looked at once.
class RequestHead
{
public:
    // Request line and headers together, line ends included.
    static constexpr size_t maxBytes = 16 * 1024;
    // Longer than any method a client could mean.
    static constexpr size_t maxMethodLength = 16;

    enum State { Empty, Reading, Complete, Refused };

    // Takes bytes until the head is complete or refused; returns how many it took.
    size_t feed(const char* data, size_t length);
    void reset();

    State state() const { return current; }
    // 414 for a request line over the limit, 431 for a head over it, 400 for
    // a request line without "HTTP/1.0" or "HTTP/1.1" as its version.
    int refusal() const { return refusalStatus; }
    // True once the request line's first blank has come, or the method is
    // known to be longer than any; method() is then its text (empty when too long).
    bool methodKnown() const { return methodDone; }
    const std::string& method() const { return methodText; }
    // Whether the HTTP parser reads a chunked body after this (complete) head.
    bool chunkedBody() const;

private:
    void takeText(char c);
    void endLine();
    void refuse(int status);

    State current = Empty;
    int refusalStatus = 0;
    size_t bytes = 0;
    HttpLine line;
    bool requestLine = true;
    bool methodDone = false;
    std::string methodText;
    std::string versionText; // the request line's last blank-free word, as far as it matters

    // The parser takes the first "Transfer-Encoding" header, its value
    // trimmed, and a continuation line makes it no longer "chunked".
    enum Encoding { NoEncoding, Chunked, OtherEncoding };
    enum Match { Name, Blanks, Value, Tail, NoMatch };
    Encoding encoding = NoEncoding;
    Match match = Name; // within the current header line
    size_t matched = 0;
    bool encodingLine = false; // the current line is that first header
    bool afterEncodingLine = false;
};

// Follows a chunked request body as its bytes arrive, the way the HTTP parser
// reads it, so that a chunk-size line it waits for cannot grow without bound
// (the parser searches the whole line again whenever a byte of it arrives).
class ChunkedBody
{
public:
    // A size line is a few hex digits; anything near this is no size line.
    static constexpr size_t maxLineBytes = 1024;

    enum State { SizeLine, Data, Done, Refused };

    // Takes bytes until the last chunk; returns how many it took.
    size_t feed(const char* data, size_t length);

    State state() const { return current; }
    // 400 for a chunk-size line over the limit.
    int refusal() const { return current == Refused ? 400 : 0; }

private:
    void endSizeLine();

    State current = SizeLine;
    HttpLine line;
    std::string sizeText;
    uint64_t dataLeft = 0;
    uint64_t bodyBytes = 0;
};

} // namespace WebServer
