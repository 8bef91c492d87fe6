// The zip extraction, the code that takes the most hostile input: each input
// is an archive, extracted with each way of setting modes in turn into a
// fresh folder that stands alone in a folder of its own. Whatever the archive
// holds, nothing appears beside that folder and the archive stays as it was,
// no link in the tree that resolves leads outside it, nothing in it is a
// special file or carries set-id bits or write access for others, it holds
// no more file data than the archive declares, and the tree can be removed.

#include "foldertree.h"
#include "uniquefd.h"
#include "unzip.h"

#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

using namespace VelHelper;

namespace {

// work/archive.zip and work/box/dest: box holds only dest.
std::string work;
std::string archive;
std::string box;
std::string dest;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_unzip: %s\n", what.c_str());
    std::abort();
}

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        fail("cannot list " + folder);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    closedir(dir);
    return names;
}

void removeWork()
{
    Platform::removeFolderTree(QFile::decodeName(work.c_str()));
}

void setUp()
{
    // Files are made as the umask allows; the usual one lets nobody else write.
    umask(022);
    const char* temp = std::getenv("TMPDIR");
    work = std::string(temp && *temp ? temp : "/tmp") + "/fuzz_unzip.XXXXXX";
    if (!mkdtemp(&work[0]))
        fail("no temporary folder");
    std::atexit(removeWork);
    archive = work + "/archive.zip";
    box = work + "/box";
    dest = box + "/dest";
    if (mkdir(box.c_str(), 0700) != 0)
        fail("cannot make " + box);
}

using FileId = std::pair<dev_t, ino_t>;

std::string pathOf(const Platform::TreeEntry& entry)
{
    std::string path = dest;
    for (const QByteArray& folder : entry.folders)
        path += '/' + folder.toStdString();
    return path + '/' + entry.name.toStdString();
}

// Walks the extracted tree from its descriptor, so a tree deeper than
// PATH_MAX is seen whole.
void checkTree(quint64 declaredSize)
{
    const Platform::UniqueFd root(open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat rootStat;
    if (!root.isValid() || fstat(root.get(), &rootStat) != 0)
        fail("cannot open " + dest);
    // A folder made in a set-group-id folder takes that bit from it.
    const mode_t inherited = rootStat.st_mode & S_ISGID;
    std::set<FileId> inside{{rootStat.st_dev, rootStat.st_ino}};
    std::vector<std::pair<std::string, FileId>> linkEnds;
    quint64 fileData = 0;
    const bool walked = Platform::walkFolderTree(root.get(), [&](const Platform::TreeEntry& entry) {
        struct stat st;
        if (fstatat(entry.folderFd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("cannot look at " + pathOf(entry));
        if (S_ISLNK(st.st_mode)) {
            // Followed by the kernel, as a program of the package would; O_PATH
            // blocks on nothing it may end at.
            const Platform::UniqueFd end(openat(entry.folderFd, entry.name.constData(), O_PATH | O_CLOEXEC));
            struct stat endStat;
            if (end.isValid() && fstat(end.get(), &endStat) == 0)
                linkEnds.emplace_back(pathOf(entry), FileId{endStat.st_dev, endStat.st_ino});
            return false;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            fail("special file " + pathOf(entry));
        const mode_t forbidden = (S_ISUID | S_ISGID | S_IWOTH) & ~(S_ISDIR(st.st_mode) ? inherited : 0);
        if (st.st_mode & forbidden)
            fail("set-id or world-writable " + pathOf(entry));
        inside.insert(FileId{st.st_dev, st.st_ino});
        if (S_ISREG(st.st_mode))
            fileData += quint64(st.st_size);
        return S_ISDIR(st.st_mode);
    });
    if (!walked)
        fail("the extracted tree cannot be walked whole");
    for (const auto& end : linkEnds) {
        if (!inside.count(end.second))
            fail("link leads outside: " + end.first);
    }
    if (fileData > declaredSize)
        fail("more file data than the archive declares");
}

void checkSurroundings(const uint8_t* data, size_t size)
{
    if (namesIn(box) != std::set<std::string>{"dest"}
        || namesIn(work) != std::set<std::string>{"archive.zip", "box"})
        fail("something appeared beside the destination");
    std::ifstream file(archive, std::ios::binary);
    const std::string kept{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (kept != std::string(reinterpret_cast<const char*>(data), size))
        fail("the archive changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (work.empty())
        setUp();
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    const QString archivePath = QFile::decodeName(archive.c_str());
    const QString destPath = QFile::decodeName(dest.c_str());
    const quint64 declaredSize = zipUnpackedSize(archivePath);
    for (const ZipModes modes : {ZipModes::Default, ZipModes::FromArchive}) {
        if (mkdir(dest.c_str(), 0700) != 0)
            fail("cannot make " + dest);
        zLibUnzip(archivePath, destPath, modes);
        checkSurroundings(data, size);
        checkTree(declaredSize);
        if (!Platform::removeFolderTree(destPath) || !namesIn(box).empty())
            fail("the extracted tree cannot be removed");
    }
    return 0;
}
