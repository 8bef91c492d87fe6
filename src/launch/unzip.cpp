#include "unzip.h"

#include "logging.h"
#include "zipentrydata.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>

#include <minizip/unzip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VelHelper {

namespace {

const int dataBufferSize = 51200;
// Writing stops once the total passes this, which bounds a call at about 500 MiB.
const quint64 sizeCap = 524287999;
const uLong symlinkMode = 0xA0000000;
// Resolving links on the way to a path gives up after this many, like the kernel.
const int maxLinks = 40;

QString joinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool isInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(joinPath(folder, QString()));
}

// The target of the link at `path`; null when no link stands there.
QByteArray linkTarget(const QString& path)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length < 0 ? QByteArray() : QByteArray(target, static_cast<int>(length));
}

// Where `relative`, followed from the real folder `base`, lands on disk: links
// that already exist are followed as the kernel would follow them, parts that
// do not exist yet are taken as written. Empty when there are too many links,
// or when any step leaves the real folder `bound`, even if a later one comes
// back: the name the way back takes, such as that of a staging folder, need
// not hold once the folder has moved.
QString realPath(const QString& base, const QString& relative, int& linksLeft, const QString& bound)
{
    if (!isInside(base, bound))
        return QString();
    QString current = base;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            current = QFileInfo(current).path();
            if (!isInside(current, bound))
                return QString();
            continue;
        }
        const int folderLength = current.size();
        if (!current.endsWith(QLatin1Char('/')))
            current += QLatin1Char('/');
        current += part;
        // Grown in place and not looked up once too long for the kernel, where
        // it names nothing: a link target of thousands of parts stays linear.
        const QByteArray target = current.size() < PATH_MAX ? linkTarget(current) : QByteArray();
        if (target.isNull())
            continue;
        current.truncate(folderLength);
        if (--linksLeft < 0)
            return QString();
        current = realPath(target.startsWith('/') ? QStringLiteral("/") : current, QFile::decodeName(target),
                           linksLeft, bound);
        if (current.isEmpty())
            return QString();
    }
    return current;
}

// Whether `relative`, taken as written from a folder, stays inside it at
// every step.
bool staysInsideAsWritten(const QString& relative)
{
    int depth = 0;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part == QLatin1String(".."))
            --depth;
        else if (part != QLatin1String("."))
            ++depth;
        if (depth < 0)
            return false;
    }
    return true;
}

// Writes one extracted file under a temporary name beside its path and moves
// it into place on commit(), so a failed write leaves the path as it was. Unlike
// QSaveFile it does not flush every file to disk: an archive of thousands of
// small files would wait for the disk once per file.
class ExtractedFile
{
public:
    explicit ExtractedFile(const QString& path)
        : path(QFile::encodeName(path))
    {
    }

    ~ExtractedFile()
    {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.constData());
        }
    }

    // Refuses a folder and an existing file that may not be written. The file
    // is made with `createMode` less the umask.
    bool open(mode_t createMode)
    {
        const QFileInfo existing(QFile::decodeName(path));
        if (existing.exists() && (existing.isDir() || !existing.isWritable()))
            return false;
        const QByteArray folder = path.left(path.lastIndexOf('/') + 1);
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temp = folder + ".unzip-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
            fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        return fd >= 0;
    }

    // The count written; short of `size` when the write failed.
    qint64 write(const char* data, int size)
    {
        qint64 done = 0;
        while (done < size) {
            const ssize_t count = ::write(fd, data + done, static_cast<size_t>(size - done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                failed = true;
                error = count < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing written");
                break;
            }
            done += count;
        }
        return done;
    }

    // Applied on commit; the archive never grants set-id bits or write access
    // for others.
    void setMode(mode_t archiveMode)
    {
        const mode_t bits = archiveMode & 0777 & ~mode_t(022);
        if (S_ISREG(archiveMode) && bits != 0)
            mode = bits;
    }

    // False, with the reason in errorString(), when the file did not reach
    // its path whole.
    bool commit()
    {
        if (fd < 0)
            return false;
        if (mode)
            ::fchmod(fd, mode);
        // A full disk may show only when the file is closed.
        const bool closed = ::close(fd) == 0;
        if (!closed && !failed)
            error = QString::fromLocal8Bit(std::strerror(errno));
        fd = -1;
        if (closed && !failed) {
            if (::rename(temp.constData(), path.constData()) == 0)
                return true;
            error = QString::fromLocal8Bit(std::strerror(errno));
        }
        ::unlink(temp.constData());
        return false;
    }

    QString errorString() const { return error; }

private:
    const QByteArray path;
    QByteArray temp;
    int fd = -1;
    bool failed = false;
    QString error;
    mode_t mode = 0;
};

bool leavesFolder(const QString& name)
{
    return name.startsWith(QLatin1Char('/')) || name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool isLinkEntry(const unz_file_info64& info)
{
    return (info.external_fa & symlinkMode) == symlinkMode;
}

// Why the reader cannot give an entry's data as the archive holds it: it
// decodes stored and deflated data only, and without a password it would hand
// out encrypted bytes as they are. Empty when it can.
QString undecodable(const unz_file_info64& info)
{
    if (info.flag & 1)
        return QStringLiteral("encrypted");
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
        return QStringLiteral("compression method %1 not supported").arg(info.compression_method);
    return QString();
}

// The current entry's information and its whole name, cut at a zero byte as
// a C string would be; false when they cannot be read.
bool currentEntry(unzFile zip, unz_file_info64& info, QString& name)
{
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // minizip ends the name with a zero byte when the buffer has room for it.
    QByteArray buffer(int(info.size_filename) + 1, '\0');
    if (unzGetCurrentFileInfo64(zip, &info, buffer.data(), uLong(buffer.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    name = QString::fromUtf8(buffer.constData());
    return true;
}

// The folder part of an entry name ("a/b" of "a/b/c" and of "a/b/c/").
QString parentOf(QString name)
{
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    name.truncate(qMax(0, name.lastIndexOf(QLatin1Char('/'))));
    return name;
}

// The real form of an existing folder, or its cleaned absolute path.
QString realFolder(const QString& folder)
{
    const QString real = QFileInfo(folder).canonicalFilePath();
    return real.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : real;
}

// Whether a link to `target` in the real folder `realParent` stays inside
// `realDest` all the way, followed through the links on disk; parts that do
// not exist count as folders, so a link that merely dangles now cannot lead
// out once they appear.
bool linkStaysInside(const QString& realParent, const QString& target, const QString& realDest)
{
    if (realParent.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    int linksLeft = maxLinks;
    return !realPath(realParent, target, linksLeft, realDest).isEmpty();
}

// Path names the kernel refuses: longer than a path, or with a part longer
// than the file system takes.
bool tooLongForTheSystem(const QString& path, long nameMax)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.size() >= PATH_MAX)
        return true;
    for (const QByteArray& part : encoded.split('/')) {
        if (part.size() > nameMax)
            return true;
    }
    return false;
}

class Extractor
{
public:
    Extractor(unzFile zip, const QString& zipFile, const QString& prefix, ZipModes modes)
        : zip(zip)
        , archive(zipFile)
        , modes(modes)
        , prefix(prefix)
        // Links already on disk are judged by where they really lead, so the
        // destination itself is compared in its real form.
        , realDest(realFolder(prefix))
        , buffer(dataBufferSize, Qt::Uninitialized)
    {
        const long limit = ::pathconf(QFile::encodeName(prefix).constData(), _PC_NAME_MAX);
        nameMax = limit > 0 ? limit : NAME_MAX;
        // Read only for entries that minizip cannot read itself.
        archive.open(QIODevice::ReadOnly);
    }

    UnzipResult run()
    {
        extractAll();
        removeLinksLeadingOut();
        return complete ? UnzipResult::Complete : UnzipResult::Incomplete;
    }

private:
    enum Outcome { Continue, Stop };

    void extractAll()
    {
        const int first = unzGoToFirstFile(zip);
        if (first != UNZ_OK) {
            complete = first == UNZ_END_OF_LIST_OF_FILE;
            return;
        }
        for (int index = 1;; ++index) {
            if (extractEntry(index) == Stop) {
                complete = false;
                return;
            }
            unzCloseCurrentFile(zip);
            const int next = unzGoToNextFile(zip);
            if (next != UNZ_OK) {
                complete = complete && next == UNZ_END_OF_LIST_OF_FILE;
                return;
            }
        }
    }

    // Each link was checked when it was made, but a link made later can
    // change where an earlier one leads ("a" -> "sub/.." before "sub" -> ".").
    // So once all stand, every link is judged again on the real file system;
    // removing one can change another, hence the rounds.
    void removeLinksLeadingOut()
    {
        QStringList links;
        QDirIterator it(prefix, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().isSymLink())
                links << path;
        }
        for (bool removed = true; removed;) {
            removed = false;
            for (auto link = links.begin(); link != links.end();) {
                int linksLeft = maxLinks;
                const QString realParent
                    = realPath(realDest, parentOf(link->mid(prefix.size())), linksLeft, realDest);
                if (linkStaysInside(realParent, QFile::decodeName(linkTarget(*link)), realDest)) {
                    ++link;
                    continue;
                }
                Logging(LogWarn) << "Symlink target outside the destination folder skipped during unzip " << *link;
                ::unlink(QFile::encodeName(*link).constData());
                complete = false;
                removed = true;
                link = links.erase(link);
            }
        }
    }

    Outcome skipped()
    {
        complete = false;
        return Continue;
    }

    // An entry whose data is not as the archive has it leaves no file, never
    // one of raw or cut bytes.
    Outcome failedEntry(const QString& name, int index, const QString& why)
    {
        Logging(LogError) << "Failed to extract " << name << " at index " << index << "reason:" << why;
        return skipped();
    }

    Outcome extractEntry(int index)
    {
        unz_file_info64 info;
        QString name;
        if (!currentEntry(zip, info, name)) {
            Logging(LogError) << "Failed to get info for file in zip at index " << index;
            return Stop;
        }
        const QString path = prefix + name;
        if (tooLongForTheSystem(path, nameMax)) {
            Logging(LogWarn) << "Entry name too long skipped during unzip " << name;
            return skipped();
        }
        ZipEntryData data(zip, archive, info);
        const QString parent = parentOf(name);
        int linksLeft = maxLinks;
        const QString realParent = realPath(realDest, parent, linksLeft, realDest);
        if (leavesFolder(name) || realParent.isEmpty()) {
            Logging(LogWarn) << "Entry outside the destination folder skipped during unzip " << name;
            return skipped();
        }
        // A folder's data, if any, is not used.
        const bool isLink = isLinkEntry(info);
        if (!isLink && path.endsWith(QLatin1Char('/')))
            return extractFolder(name, path);
        const QString why = undecodable(info);
        if (!why.isEmpty())
            return failedEntry(name, index, why);
        QString unreadable;
        if (!data.open(name, &unreadable)) {
            if (!unreadable.isEmpty())
                return failedEntry(name, index, unreadable);
            Logging(LogError) << "Failed to open file in zip at index " << index;
            return Stop;
        }
        if (isLink) {
            Logging(LogDebug) << "Going to extract symlink " << name << " at index " << index;
            return extractLink(name, path, realParent, data, index);
        }
        return extractFile(name, path, index, info, data);
    }

    // Many tools write no folder entries. The parent's real path has been
    // found inside the destination, so making it cannot reach outside.
    void makeParent(const QString& name)
    {
        const QString parent = parentOf(name);
        if (!parent.isEmpty() && !QFileInfo(prefix + parent).isDir())
            QDir(prefix).mkpath(parent);
    }

    Outcome extractLink(const QString& name, const QString& path, const QString& realParent, ZipEntryData& data,
                        int index)
    {
        const int length = data.read(buffer.data(), dataBufferSize - 1);
        if (length <= 0) {
            Logging(LogError) << "Failed to extract symlink. Link target is missing.";
            return Stop;
        }
        if (length == dataBufferSize - 1 && data.read(buffer.data() + length, 1) > 0) {
            Logging(LogError) << "Failed to extract symlink. Link target is too large.";
            return Stop;
        }
        const QString mismatch = data.mismatch();
        if (!mismatch.isEmpty())
            return failedEntry(name, index, mismatch);
        const QString target = QString::fromUtf8(QByteArray(buffer.constData(), length).constData());
        if (!targetStaysInside(name, realParent, target)) {
            Logging(LogWarn) << "Symlink target outside the destination folder skipped during unzip " << path;
            return skipped();
        }
        makeParent(name);
        if (QFile::link(target, path))
            return Continue;
        if (!linkTarget(path).isEmpty()) {
            Logging(LogWarn) << "Symlink already exists during unzip " << path;
            return Continue;
        }
        Logging(LogError) << "Failed to create symlink.";
        return Stop;
    }

    // Judged both as written and as the links on disk would lead it, and
    // at every step: a target that leaves the folder and comes back by its
    // name leads elsewhere once the folder has moved.
    bool targetStaysInside(const QString& name, const QString& realParent, const QString& target) const
    {
        if (target.startsWith(QLatin1Char('/')))
            return false;
        return staysInsideAsWritten(parentOf(name) + QLatin1Char('/') + target)
            && linkStaysInside(realParent, target, realDest);
    }

    Outcome extractFolder(const QString& name, const QString& path)
    {
        if (QDir(prefix).mkpath(name))
            return Continue;
        if (QFileInfo(path).isDir()) {
            Logging(LogWarn) << "Directory already exists during unzip " << path;
            return Continue;
        }
        Logging(LogError) << "Failed to create directory during unzip " << path;
        return Stop;
    }

    Outcome extractFile(const QString& name, const QString& path, int index, const unz_file_info64& info,
                        ZipEntryData& data)
    {
        // A link standing at the path stays: the archive may not aim a write
        // through it.
        if (!linkTarget(path).isNull()) {
            Logging(LogWarn) << "File already exists during unzip " << path;
            return skipped();
        }
        makeParent(name);
        ExtractedFile file(path);
        // The Unix mode sits in the upper half of the external attributes.
        const auto archiveMode = static_cast<mode_t>(info.external_fa >> 16);
        // A program of the package may start another of its programs; the
        // umask still applies, and no set-id or sticky bit is ever taken.
        const mode_t executeBits = S_ISREG(archiveMode) ? archiveMode & 0111 : 0;
        if (!file.open(0666 | executeBits)) {
            if (QFileInfo::exists(path)) {
                Logging(LogWarn) << "File already exists during unzip " << path;
                return skipped();
            }
            Logging(LogError) << "Failed to open file for writing extracted content " << path;
            return Stop;
        }
        Logging(LogDebug) << "Going to extract filename " << name << " at index " << index;
        if (modes == ZipModes::FromArchive)
            file.setMode(archiveMode);
        int read = 0;
        while ((read = data.read(buffer.data(), dataBufferSize)) > 0) {
            if (sizeTotal > sizeCap) {
                // Kept as far as it was written; the extraction is incomplete.
                Logging(LogError) << "Stopped extracting after reaching max size threshold";
                file.commit();
                return skipped();
            }
            const qint64 written = file.write(buffer.constData(), read);
            if (written != read) {
                Logging(LogError) << "Failed to write while extracting " << name << " iWritten: "
                                  << static_cast<long long>(written) << " iByteRead:" << read;
                return failedEntry(name, index, file.errorString());
            }
            sizeTotal += static_cast<quint64>(read);
        }
        if (read < 0)
            return failedEntry(name, index, QStringLiteral("data not readable, error %1").arg(read));
        const QString mismatch = data.mismatch();
        if (!mismatch.isEmpty())
            return failedEntry(name, index, mismatch);
        if (!file.commit())
            return failedEntry(name, index, file.errorString());
        return Continue;
    }

    unzFile zip;
    QFile archive;
    const ZipModes modes;
    const QString prefix;
    const QString realDest;
    long nameMax = NAME_MAX;
    QByteArray buffer;
    quint64 sizeTotal = 0;
    bool complete = true;
};

QString withFinalSlash(QString folder)
{
    if (!folder.endsWith(QLatin1Char('/')) && !folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char('/');
    return folder;
}

} // namespace

UnzipResult zLibUnzip(const QString& zipFile, QString destDir, ZipModes modes)
{
    unzFile zip = unzOpen64(zipFile.toUtf8().constData());
    if (!zip)
        return UnzipResult::NotAnArchive;
    const UnzipResult result = Extractor(zip, zipFile, withFinalSlash(destDir), modes).run();
    unzClose(zip);
    return result;
}

quint64 zipUnpackedSize(const QString& zipFile)
{
    unzFile zip = unzOpen64(zipFile.toUtf8().constData());
    if (!zip)
        return 0;
    // The extraction checks the cap before each buffer it writes.
    const quint64 most = sizeCap + dataBufferSize;
    quint64 total = 0;
    for (int step = unzGoToFirstFile(zip); step == UNZ_OK && total < most; step = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        QString name;
        if (!currentEntry(zip, info, name))
            break;
        if (!isLinkEntry(info) && !name.endsWith(QLatin1Char('/')))
            total += qMin(info.uncompressed_size, most);
    }
    unzClose(zip);
    return qMin(total, most);
}

bool zipHasFileAt(const QString& zipFile, const QString& destDir, const QString& relativePath)
{
    unzFile zip = unzOpen64(zipFile.toUtf8().constData());
    if (!zip)
        return false;
    const QString realDest = realFolder(withFinalSlash(destDir));
    int linksLeft = maxLinks;
    const QString wanted = realPath(realDest, relativePath, linksLeft, realDest);
    bool found = false;
    for (int step = unzGoToFirstFile(zip); step == UNZ_OK && !found && !wanted.isEmpty();
         step = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        QString name;
        if (!currentEntry(zip, info, name))
            break;
        // The same entries the extraction makes no file of.
        if (isLinkEntry(info) || name.endsWith(QLatin1Char('/')) || leavesFolder(name))
            continue;
        linksLeft = maxLinks;
        found = realPath(realDest, name, linksLeft, realDest) == wanted;
    }
    unzClose(zip);
    return found;
}

} // namespace VelHelper
