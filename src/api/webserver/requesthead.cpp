#include "requesthead.h"

namespace WebServer {

namespace {

// Room for "HTTP/1.1" and one byte more, which is enough to tell it apart.
constexpr size_t versionRoom = 9;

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

// A line ends at LF, a CR right before it aside, as the HTTP parser reads
// lines; an empty line after the request line ends the head.
void RequestHead::endLine()
{
    if (requestLine) {
        requestLine = false;
        methodDone = true;
        if (versionText != "HTTP/1.0" && versionText != "HTTP/1.1")
            refuse(400);
        return;
    }
    if (lineLength == 0)
        current = Complete;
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
        if (c == '\n') {
            endLine();
            lineLength = 0;
            carriageReturn = false;
            continue;
        }
        if (carriageReturn)
            ++lineLength;
        carriageReturn = c == '\r';
        if (carriageReturn)
            continue;
        ++lineLength;
        if (!requestLine)
            continue;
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
    }
    return taken;
}

} // namespace WebServer
