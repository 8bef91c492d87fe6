#include "freespace.h"

#include <QFile>

#include <sys/statvfs.h>

namespace VelHelper {
namespace Platform {

namespace {

constexpr qint64 mebibyte = 1024 * 1024;
constexpr qint64 mostReserved = 1024 * mebibyte;

// In MiB, below 1 MiB in KiB, below 1 KiB in bytes: a small package's need
// shows.
QString inUnits(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" bytes");
    if (bytes < mebibyte)
        return QString::number(double(bytes) / 1024, 'f', 1) + QStringLiteral(" KiB");
    return QString::number(double(bytes) / mebibyte, 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

bool leavesFreeSpace(const QString& path, qint64 bytes, QString* why)
{
    struct statvfs fs;
    // One that reports no size (a tmpfs of size 0, some FUSE file systems)
    // tells nothing either.
    if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0 || fs.f_blocks == 0)
        return true;
    const qint64 size = qint64(fs.f_blocks) * qint64(fs.f_frsize);
    const qint64 available = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 reserved = qMin(size / 20, mostReserved);
    // Compared so that no `bytes` overflows.
    if (bytes <= available - reserved)
        return true;
    *why = QStringLiteral("not enough free space on the file system of %1: %2 needed, %3 free, of which %4 stays free")
               .arg(path, inUnits(bytes), inUnits(available), inUnits(reserved));
    return false;
}

} // namespace Platform
} // namespace VelHelper
