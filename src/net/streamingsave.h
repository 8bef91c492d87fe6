#pragma once

#include "replybody.h"

#include <QSaveFile>

namespace VelHelper {

// Saves a reply's body to a file while it arrives, in pieces of at most 1 MiB,
// so a large package never sits in memory whole. Writes go to a save file that
// replaces the target only on commit(): a failed or cut-off transfer leaves
// the earlier file as it was. Dropping it uncommitted discards what was
// written. An error page (status 400 and up) is read but never saved. With
// `keepFreeSpace`, a body that would leave its file system short of free
// space (Platform::leavesFreeSpace) ends the transfer with that reason, as
// soon as its announced size or what has arrived tells.
class StreamingSave : public ReplyBody
{
    Q_OBJECT

public:
    StreamingSave(QNetworkReply* reply, const QString& fileName, bool keepFreeSpace = false);

    // Takes the rest of the body and replaces the target. False, logged, when
    // the file could not be opened, written or committed.
    bool commit();
    // Drops what was written; the target stays as it was.
    void discard();
    QString errorString() const { return file.errorString(); }

private:
    void take(const QByteArray& piece) override;
    bool open();
    bool isErrorPage() const;
    // False, and the transfer ended, when `bytes` more would pass the line.
    bool hasRoomFor(qint64 bytes);

    QSaveFile file;
    const bool keepFreeSpace;
    bool opened = false;
    bool failed = false;
};

} // namespace VelHelper
