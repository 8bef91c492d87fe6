#include "unzip.h"

#include "confinedfolder.h"
#include "foldertree.h"
#include "logging.h"
#include "uniquefd.h"
#include "zipentrydata.h"

#include <QFile>
#include <QRandomGenerator>

#include <minizip/unzip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace VelHelper {

namespace {

const int dataBufferSize = 51200;
// Writing stops once the total passes this, which bounds a call at about 500 MiB.
const quint64 sizeCap = 524287999;
const uLong symlinkMode = 0xA0000000;
// Resolving links on the way to a path gives up after this many, like the kernel.
const int maxLinks = 40;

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

// Writes one extracted file under a temporary name beside its place and moves
// it into place on commit(), so a failed write leaves the place as it was.
// Unlike QSaveFile it does not flush every file to disk: an archive of
// thousands of small files would wait for the disk once per file.
class ExtractedFile
{
public:
    // The file `name` in the folder `folderFd`, which stays open meanwhile.
    ExtractedFile(int folderFd, const QByteArray& name)
        : folder(folderFd)
        , name(name)
    {
    }

    ~ExtractedFile()
    {
        if (fd >= 0) {
            ::close(fd);
            ::unlinkat(folder, temp.constData(), 0);
        }
    }

    // Refuses a folder and an existing file that may not be written. The file
    // is made with `createMode` less the umask.
    bool open(mode_t createMode)
    {
        struct stat st;
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
            && (S_ISDIR(st.st_mode) || ::faccessat(folder, name.constData(), W_OK, 0) != 0))
            return false;
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temp = ".unzip-" + QByteArray::number(QRandomGenerator::global()->generate(), 36);
            fd = ::openat(folder, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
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
    // its place whole.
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
            if (::renameat(folder, temp.constData(), folder, name.constData()) == 0)
                return true;
            error = QString::fromLocal8Bit(std::strerror(errno));
        }
        ::unlinkat(folder, temp.constData(), 0);
        return false;
    }

    QString errorString() const { return error; }

private:
    const int folder;
    const QByteArray name;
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

// The last part of an entry name ("c" of "a/b/c" and of "a/b/c/").
QByteArray lastPartOf(QString name)
{
    while (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    return QFile::encodeName(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1));
}

// Whether a link to `target` in `folder` stays inside the destination all
// the way, followed through the links on disk; parts that do not exist count
// as folders, so a link that merely dangles now cannot lead out once they
// appear.
bool linkStaysInside(ConfinedFolder folder, const QByteArray& target)
{
    int linksLeft = maxLinks;
    return !target.startsWith('/') && folder.follow(target, linksLeft);
}

// Names the kernel refuses: longer than a path from the destination as
// given, or with a part longer than the file system takes. A real path made
// longer through links is no reason: it is never handed to the kernel whole.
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

// The folders entries go into, found from the destination's descriptor. The
// last one is kept, and left upwards for the next where it was reached without
// links: archives list a folder's entries together, and an archive of
// thousands of files must not walk every path from the top.
class EntryFolders
{
public:
    explicit EntryFolders(int rootFd)
        : root(rootFd)
    {
    }

    // The folder that holds the entry `name`, which has no ".." part; null
    // when the way to it leaves the destination.
    ConfinedFolder* of(const QString& name)
    {
        QByteArrayList parts = QFile::encodeName(parentOf(name)).split('/');
        parts.removeAll(QByteArray());
        parts.removeAll(QByteArray("."));
        if (last && parts == lastParts)
            return &*last;
        // Without links, each part is one level of the last folder.
        int shared = 0;
        while (last && withoutLinks && shared < qMin(parts.size(), lastParts.size())
               && parts[shared] == lastParts[shared])
            ++shared;
        for (int level = lastParts.size(); shared > 0 && level > shared; --level) {
            if (!last->up())
                shared = 0;
        }
        if (shared == 0)
            last.emplace(root);
        int linksLeft = maxLinks;
        if (!last->follow(parts.mid(shared).join('/'), linksLeft)) {
            last.reset();
            return nullptr;
        }
        lastParts = parts;
        withoutLinks = linksLeft == maxLinks;
        return &*last;
    }

private:
    const int root;
    std::optional<ConfinedFolder> last;
    QByteArrayList lastParts;
    bool withoutLinks = false;
};

class Extractor
{
public:
    Extractor(unzFile zip, const QString& zipFile, const QString& prefix, int rootFd, ZipModes modes)
        : zip(zip)
        , archive(zipFile)
        , modes(modes)
        , prefix(prefix)
        , root(rootFd)
        , folders(rootFd)
        , buffer(dataBufferSize, Qt::Uninitialized)
    {
        const long limit = ::fpathconf(rootFd, _PC_NAME_MAX);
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

    struct FoundLink
    {
        QByteArrayList folders;
        QByteArray name;
    };

    // Each link was checked when it was made, but a link made later can
    // change where an earlier one leads ("a" -> "sub/.." before "sub" -> ".").
    // So once all stand, every link is judged again on the real file system,
    // at any depth; removing one can change another, hence the rounds.
    void removeLinksLeadingOut()
    {
        std::vector<FoundLink> links;
        const bool listed = Platform::walkFolderTree(root, [&links](const Platform::TreeEntry& entry) {
            if (S_ISLNK(entry.type))
                links.push_back(FoundLink{entry.folders, entry.name});
            return S_ISDIR(entry.type);
        });
        if (!listed) {
            // A link there could lead anywhere.
            Logging(LogError) << "Failed to list every folder during unzip " << prefix;
            complete = false;
        }
        for (bool removed = true; removed;) {
            removed = false;
            for (auto link = links.begin(); link != links.end();) {
                ConfinedFolder folder(root);
                int linksLeft = maxLinks;
                // Real folders, found by the walk, unless one moved since.
                if (!folder.follow(link->folders.join('/'), linksLeft)) {
                    complete = false;
                    link = links.erase(link);
                    continue;
                }
                if (linkStaysInside(folder, folder.linkTarget(link->name))) {
                    ++link;
                    continue;
                }
                const QString path = prefix + QFile::decodeName((link->folders + QByteArrayList{link->name}).join('/'));
                Logging(LogWarn) << "Symlink target outside the destination folder skipped during unzip " << path;
                ::unlinkat(folder.fd(), link->name.constData(), 0);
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
        ConfinedFolder* folder = leavesFolder(name) ? nullptr : folders.of(name);
        if (!folder) {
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
            return extractLink(name, path, *folder, data, index);
        }
        return extractFile(name, path, *folder, index, info, data);
    }

    Outcome extractLink(const QString& name, const QString& path, ConfinedFolder& folder, ZipEntryData& data,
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
        if (!targetStaysInside(name, folder, target)) {
            Logging(LogWarn) << "Symlink target outside the destination folder skipped during unzip " << path;
            return skipped();
        }
        const QByteArray linkName = lastPartOf(name);
        const QByteArray encodedTarget = QFile::encodeName(target);
        // Many tools write no folder entries: the missing ones are made here.
        if (folder.makeMissing() && ::symlinkat(encodedTarget.constData(), folder.fd(), linkName.constData()) == 0)
            return Continue;
        const QByteArray standing = folder.linkTarget(linkName);
        if (!standing.isEmpty()) {
            Logging(LogWarn) << "Symlink already exists during unzip " << path;
            // A link named twice with two targets: the archive's second one is not in place.
            return standing == encodedTarget ? Continue : skipped();
        }
        Logging(LogError) << "Failed to create symlink.";
        return Stop;
    }

    // Judged both as written and as the links on disk would lead it, and
    // at every step: a target that leaves the folder and comes back by its
    // name leads elsewhere once the folder has moved.
    static bool targetStaysInside(const QString& name, const ConfinedFolder& folder, const QString& target)
    {
        if (target.startsWith(QLatin1Char('/')))
            return false;
        return staysInsideAsWritten(parentOf(name) + QLatin1Char('/') + target)
            && linkStaysInside(folder, QFile::encodeName(target));
    }

    Outcome extractFolder(const QString& name, const QString& path)
    {
        ConfinedFolder folder(root);
        int linksLeft = maxLinks;
        if (!folder.follow(QFile::encodeName(name), linksLeft)) {
            Logging(LogWarn) << "Entry outside the destination folder skipped during unzip " << name;
            return skipped();
        }
        if (folder.makeMissing())
            return Continue;
        Logging(LogError) << "Failed to create directory during unzip " << path;
        return Stop;
    }

    Outcome extractFile(const QString& name, const QString& path, ConfinedFolder& folder, int index,
                        const unz_file_info64& info, ZipEntryData& data)
    {
        const QByteArray fileName = lastPartOf(name);
        // A link standing at the path stays: the archive may not aim a write
        // through it.
        if (!folder.linkTarget(fileName).isNull()) {
            Logging(LogWarn) << "File already exists during unzip " << path;
            return skipped();
        }
        if (!folder.makeMissing()) {
            Logging(LogError) << "Failed to open file for writing extracted content " << path;
            return Stop;
        }
        ExtractedFile file(folder.fd(), fileName);
        // The Unix mode sits in the upper half of the external attributes.
        const auto archiveMode = static_cast<mode_t>(info.external_fa >> 16);
        // A program of the package may start another of its programs; the
        // umask still applies, and no set-id or sticky bit is ever taken.
        const mode_t executeBits = S_ISREG(archiveMode) ? archiveMode & 0111 : 0;
        if (!file.open(0666 | executeBits)) {
            struct stat st;
            if (::fstatat(folder.fd(), fileName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
    // For log lines: the destination as given.
    const QString prefix;
    const int root;
    EntryFolders folders;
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

// The destination, whose path is the caller's and followed as given.
Platform::UniqueFd openDestination(const QString& destDir)
{
    return Platform::UniqueFd(::open(QFile::encodeName(destDir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Where `path` leads from `folder`, through links, its last part included:
// `folder` becomes the folder it ends in and `name` the name there. False
// when a step leaves the destination or the path ends in a folder.
bool fileAt(ConfinedFolder& folder, QByteArray path, QByteArray& name)
{
    int linksLeft = maxLinks;
    for (;;) {
        while (path.endsWith('/'))
            path.chop(1);
        const int slash = path.lastIndexOf('/');
        name = path.mid(slash + 1);
        if (name.isEmpty() || name == "." || name == ".." || !folder.follow(path.left(qMax(0, slash)), linksLeft))
            return false;
        const QByteArray target = folder.linkTarget(name);
        if (target.isNull())
            return true;
        if (target.startsWith('/') || --linksLeft < 0)
            return false;
        path = target;
    }
}

} // namespace

UnzipResult zLibUnzip(const QString& zipFile, QString destDir, ZipModes modes)
{
    unzFile zip = unzOpen64(zipFile.toUtf8().constData());
    if (!zip)
        return UnzipResult::NotAnArchive;
    UnzipResult result = UnzipResult::Incomplete;
    const Platform::UniqueFd root = openDestination(destDir);
    if (root.isValid()) {
        result = Extractor(zip, zipFile, withFinalSlash(destDir), root.get(), modes).run();
    } else {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        Logging(LogError) << "Failed to open the destination folder during unzip " << destDir << why;
    }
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
    const Platform::UniqueFd root = openDestination(destDir);
    if (!root.isValid())
        return false;
    ConfinedFolder wantedFolder(root.get());
    QByteArray wantedName;
    if (!fileAt(wantedFolder, QFile::encodeName(relativePath), wantedName))
        return false;
    unzFile zip = unzOpen64(zipFile.toUtf8().constData());
    if (!zip)
        return false;
    EntryFolders folders(root.get());
    bool found = false;
    for (int step = unzGoToFirstFile(zip); step == UNZ_OK && !found; step = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        QString name;
        if (!currentEntry(zip, info, name))
            break;
        // The same entries the extraction makes no file of.
        if (isLinkEntry(info) || name.endsWith(QLatin1Char('/')) || leavesFolder(name))
            continue;
        const ConfinedFolder* folder = folders.of(name);
        found = folder && lastPartOf(name) == wantedName && *folder == wantedFolder;
    }
    unzClose(zip);
    return found;
}

} // namespace VelHelper
