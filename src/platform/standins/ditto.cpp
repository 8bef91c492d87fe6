// velmarion-ditto -x -k <archive.zip> <folder>
// The one form of ditto the agent runs: unpacks a zip archive into a folder
// with the agent's own extraction rules (nothing lands outside the folder),
// then gives extracted files the permission bits the archive records, as ditto
// does, so an installer's program stays executable.
#include "helper.h"
#include "unzip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <minizip/unzip.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

bool isInside(const QString& path, const QString& folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

// Only the archive's regular files that really lie inside `folder` are
// touched, and never with set-id bits or write access for others.
void applyModes(unzFile zip, const QString& folder)
{
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
        unz_file_info info;
        char name[256];
        if (unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK
            || info.size_filename >= sizeof name)
            continue;
        const mode_t mode = (info.external_fa >> 16) & 0777 & ~mode_t(022);
        const QFileInfo file(QDir(folder).filePath(QString::fromUtf8(name)));
        if (mode == 0 || !S_ISREG(info.external_fa >> 16) || file.isSymLink() || !file.isFile()
            || !isInside(file.canonicalFilePath(), realFolder))
            continue;
        chmod(QFile::encodeName(file.canonicalFilePath()).constData(), mode);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-k") != 0) {
        std::fprintf(stderr, "usage: velmarion-ditto -x -k <archive.zip> <folder>\n");
        return 2;
    }
    // The agent's identity, so the extraction's lines join the agent's log.
    VelHelper::HelperApp::setIdentity();
    QCoreApplication app(argc, argv);

    const QString archive = QString::fromLocal8Bit(argv[3]);
    const QString folder = QString::fromLocal8Bit(argv[4]);
    unzFile zip = unzOpen(QFile::encodeName(archive).constData());
    if (!zip) {
        std::fprintf(stderr, "%s: not a readable zip archive\n", argv[3]);
        return 1;
    }
    if (!QDir().mkpath(folder)) {
        unzClose(zip);
        std::fprintf(stderr, "%s: cannot create the folder\n", argv[4]);
        return 1;
    }
    VelHelper::zLibUnzip(archive, folder);
    applyModes(zip, folder);
    unzClose(zip);
    return 0;
}
