#pragma once

#include <cstddef>
#include <string>

namespace WebServer {

// Follows one request's head (request line and headers) as its bytes arrive,
// without keeping them: where it ends, the method text, and whether it has to
// be refused before the HTTP parser sees it. Each byte is looked at once.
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

private:
    void endLine();
    void refuse(int status);

    State current = Empty;
    int refusalStatus = 0;
    size_t bytes = 0;
    size_t lineLength = 0; // the current line's bytes, a carriage return waiting aside
    bool carriageReturn = false;
    bool requestLine = true;
    bool methodDone = false;
    std::string methodText;
    std::string versionText; // the request line's last blank-free word, as far as it matters
};

} // namespace WebServer
