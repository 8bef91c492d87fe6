#include "freespace.h"

#include <QFile>

#include <sys/statvfs.h>

namespace VelHelper {
namespace Platform {

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 mostReserved = 1024 * mebibyte;

QString inMebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / mebibyte, 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

bool leavesFreeSpace(const QString& path, qint64 bytes, QString* why)
{
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return true;
    const qint64 size = qint64(fs.f_blocks) * qint64(fs.f_frsize);
    const qint64 available = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 reserved = qMin(size / 20, mostReserved);
    if (available - bytes >= reserved)
        return true;
    *why = QStringLiteral("not enough free space on the file system of %1: %2 needed, %3 free, of which %4 stays free")
               .arg(path, inMebibytes(bytes), inMebibytes(available), inMebibytes(reserved));
    return false;
}

} // namespace Platform
} // namespace VelHelper
