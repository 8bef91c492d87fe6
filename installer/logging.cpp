#include "logging.h"

#include "platformpaths.h"
#include "privatefile.h"
#include "uniquefd.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>

namespace VelHelper {

Logging::Logging()
    : line(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + QStringLiteral(": "))
{
}

Logging::~Logging()
{
    // Opened as the agent opens it: the installer usually runs first, and the
    // agent's lines (manifest addresses among them) follow in the same file.
    QString ignored;
    Platform::UniqueFd fd(Platform::openPrivateFile(filePath(), O_WRONLY | O_APPEND, &ignored));
    QFile file;
    if (!fd.isValid() || !file.open(fd.get(), QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    file.write((line + QLatin1Char('\n')).toUtf8());
}

QString Logging::filePath()
{
    return Platform::userLogsDir() + QLatin1Char('/') + Platform::logFileName();
}

Logging& Logging::operator<<(const QString& text)
{
    line += text + QLatin1Char(' ');
    return *this;
}

Logging& Logging::operator<<(int value)
{
    return *this << QString::number(value);
}

} // namespace VelHelper
