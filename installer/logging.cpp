#include "logging.h"

#include "platformpaths.h"

#include <QDateTime>
#include <QFile>

namespace VelHelper {

Logging::Logging()
    : line(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")) + QStringLiteral(": "))
{
}

Logging::~Logging()
{
    QFile file(filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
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
