#pragma once

#include "replybody.h"

#include <QSaveFile>

namespace VelHelper {

// Saves a reply's body to a file while it arrives, in pieces of at most 1 MiB,
// so a large package never sits in memory whole. Writes go to a save file that
// replaces the target only on commit(): a failed or cut-off transfer leaves
// the earlier file as it was. Dropping it uncommitted discards what was
// written. An error page (status 400 and up) is read but never saved.
class StreamingSave : public ReplyBody
{
    Q_OBJECT

public:
    StreamingSave(QNetworkReply* reply, const QString& fileName);

    // Takes the rest of the body and replaces the target. False, logged, when
    // the file could not be opened, written or committed.
    bool commit();
    QString errorString() const { return file.errorString(); }

private:
    void take(const QByteArray& piece) override;
    bool open();

    QSaveFile file;
    bool opened = false;
    bool failed = false;
};

} // namespace VelHelper
