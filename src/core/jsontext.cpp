#include "jsontext.h"

#include <QtGlobal>

namespace VelHelper {

namespace {

char hexDigit(uint value)
{
    return "0123456789abcdef"[value & 0xf];
}

// The escaped UTF-8 form of the character at text[i] into `form` (at most 6
// bytes); returns its length and sets `units` to the UTF-16 units it took.
int escapedForm(const QChar* text, int length, int i, char* form, int* units)
{
    const uint c = text[i].unicode();
    *units = 1;
    if (c < 0x80) {
        const char simple = c == '"' ? '"' : c == '\\' ? '\\' : c == '\b' ? 'b' : c == '\f' ? 'f'
            : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
        if (simple) {
            form[0] = '\\';
            form[1] = simple;
            return 2;
        }
        if (c >= 0x20) {
            form[0] = char(c);
            return 1;
        }
    } else if (c < 0x800) {
        form[0] = char(0xc0 | (c >> 6));
        form[1] = char(0x80 | (c & 0x3f));
        return 2;
    } else if (!QChar::isSurrogate(c)) {
        form[0] = char(0xe0 | (c >> 12));
        form[1] = char(0x80 | ((c >> 6) & 0x3f));
        form[2] = char(0x80 | (c & 0x3f));
        return 3;
    } else if (QChar::isHighSurrogate(c) && i + 1 < length && text[i + 1].isLowSurrogate()) {
        const uint code = QChar::surrogateToUcs4(text[i], text[i + 1]);
        *units = 2;
        form[0] = char(0xf0 | (code >> 18));
        form[1] = char(0x80 | ((code >> 12) & 0x3f));
        form[2] = char(0x80 | ((code >> 6) & 0x3f));
        form[3] = char(0x80 | (code & 0x3f));
        return 4;
    }
    // A control character or a lone surrogate.
    form[0] = '\\';
    form[1] = 'u';
    form[2] = hexDigit(c >> 12);
    form[3] = hexDigit(c >> 8);
    form[4] = hexDigit(c >> 4);
    form[5] = hexDigit(c);
    return 6;
}

} // namespace

int appendJsonEscaped(QByteArray* out, const QString& text, int limit)
{
    const int start = out->size();
    // Written in place: the text of a task's output may be a mebibyte, and
    // an append per character would cost more than the escaping.
    const qint64 room = qMin(qint64(limit), qint64(text.size()) * 6);
    out->resize(int(start + room));
    char* write = out->data() + start;
    const char* end = write + room;
    const QChar* chars = text.constData();
    for (int i = 0; i < text.size();) {
        char form[6];
        int units = 0;
        const int length = escapedForm(chars, text.size(), i, form, &units);
        if (end - write < length)
            break;
        for (int k = 0; k < length; ++k)
            *write++ = form[k];
        i += units;
    }
    const int written = int(write - (out->constData() + start));
    out->resize(start + written);
    return written;
}

} // namespace VelHelper
