/*
 * Remembers the log file's size at construction and later reads only what was appended past that
 * offset, cutting each line's time stamp. It also raises the sink to trace level so every message
 * gets written.
 */
#include "logcapture.h"

#include "logging.h"

#include <QFile>

namespace VelTest {

namespace {

// Width of the stamp with its trailing space; the -1 drops the string's terminating NUL.
const int stampLength = int(sizeof "yyyy-MM-dd hh:mm:ss.zzz ") - 1;

} // namespace

LogCapture::LogCapture()
{
    VelHelper::logSink()->setVerbosityLevel(VelHelper::LogTrace);
    // A missing log file gives size 0, so every line written later counts.
    offset = QFile(VelHelper::LoggerControllerDef::getFilePath()).size();
}

QStringList LogCapture::lines() const
{
    QFile file(VelHelper::LoggerControllerDef::getFilePath());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return QStringList();
    QStringList result;
    // Empty pieces, such as the one after the final newline, are skipped.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            result << QString::fromUtf8(line).mid(stampLength);
    }
    return result;
}

QStringList LogCapture::matching(const QString& start) const
{
    QStringList result;
    for (const QString& line : lines()) {
        if (line.startsWith(start))
            result << line;
    }
    return result;
}

bool LogCapture::contains(const QString& text) const
{
    return lines().join(QLatin1Char('\n')).contains(text);
}

} // namespace VelTest
