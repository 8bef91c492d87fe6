#include "processfolders.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {
namespace Platform {

namespace {

QString linkTargetOf(const QByteArray& link)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    return length <= 0 ? QString() : QFile::decodeName(QByteArray(target, int(length)));
}

} // namespace

QStringList ownProcessPaths()
{
    QStringList paths;
    const uid_t uid = geteuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool isPid = false;
        pid.toInt(&isPid);
        const QByteArray folder = "/proc/" + pid.toLatin1();
        struct stat st;
        // A process's /proc folder belongs to its effective user.
        if (!isPid || ::stat(folder.constData(), &st) != 0 || st.st_uid != uid)
            continue;
        for (const char* link : {"/exe", "/cwd"}) {
            const QString target = linkTargetOf(folder + link);
            if (!target.isEmpty())
                paths << target;
        }
    }
    return paths;
}

bool anyInside(const QStringList& paths, const QString& realFolder)
{
    const QString prefix = realFolder + QLatin1Char('/');
    for (const QString& path : paths) {
        if (path == realFolder || path.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace Platform
} // namespace VelHelper
