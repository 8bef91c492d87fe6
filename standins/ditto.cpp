// velmarion-ditto -x -k <archive.zip> <folder>
// The one form of ditto the agent runs: unpacks a zip archive into a folder
// with the agent's own extraction rules (nothing lands outside the folder),
// giving extracted files the permission bits the archive records, as ditto
// does, so an installer's program stays executable. Like ditto it makes the
// folders an archive without folder entries needs, and exits non-zero when
// anything could not be extracted.
#include "identity.h"
#include "unzip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // A caller that stops reading our error output must not end us half-way.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 5 || std::strcmp(argv[1], "-x") != 0 || std::strcmp(argv[2], "-k") != 0) {
        std::fprintf(stderr, "usage: velmarion-ditto -x -k <archive.zip> <folder>\n");
        return 2;
    }
    // The agent's identity, so the extraction's lines join the agent's log.
    VelHelper::setApplicationIdentity();
    QCoreApplication app(argc, argv);

    const QString archive = QFile::decodeName(argv[3]);
    const QString folder = QFile::decodeName(argv[4]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "%s: cannot create the folder\n", argv[4]);
        return 1;
    }
    switch (VelHelper::zLibUnzip(archive, folder, VelHelper::ZipModes::FromArchive)) {
    case VelHelper::UnzipResult::Complete:
        return 0;
    case VelHelper::UnzipResult::Incomplete:
        // The caller must not take a half-unpacked installer for a whole one.
        std::fprintf(stderr, "%s: not every entry could be extracted (see the log)\n", argv[3]);
        return 1;
    case VelHelper::UnzipResult::NotAnArchive:
        break;
    }
    std::fprintf(stderr, "%s: not a readable zip archive\n", argv[3]);
    return 1;
}
