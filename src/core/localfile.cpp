/*
 * Builds paths inside one folder under the system temporary folder and creates that folder on
 * demand. Every other path here is that folder, a native separator and a single name.
 */
#include "localfile.h"

#include <QDir>

namespace VelHelper {

namespace {

QString inDownloadFolder(const QString& name)
{
    return LocalFile::getDownloadPath() + QDir::separator() + name;
}

} // namespace

QString LocalFile::getDownloadPath()
{
    const QString path = QDir::tempPath() + QStringLiteral("/com.velmarion.helper");
    QDir dir(path);
    if (!dir.exists())
        dir.mkdir(path);
    return QDir::toNativeSeparators(path);
}

QString LocalFile::getDownloadLocation(const QString& url)
{
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return inDownloadFolder(name);
}

QString LocalFile::getCachePath()
{
    return inDownloadFolder(QStringLiteral("cache"));
}

QString LocalFile::getRandomTempPath(const QString& prefix)
{
    // QTemporaryDir replaces this trailing run of X characters with random ones.
    static const QString randomPart = QStringLiteral("XXXXXXXXXXX");
    if (prefix.isEmpty())
        return inDownloadFolder(randomPart);
    return inDownloadFolder(safeFileName(prefix) + QLatin1Char('-') + randomPart);
}

QString LocalFile::safeFileName(QString text)
{
    for (QChar& c : text) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            c = QLatin1Char('_');
    }
    return text;
}

} // namespace VelHelper
