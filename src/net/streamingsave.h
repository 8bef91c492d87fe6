#pragma once

#include <QObject>
#include <QSaveFile>

class QNetworkReply;

namespace VelHelper {

// Saves a reply's body to a file while it arrives, in pieces of at most 1 MiB,
// so a large package never sits in memory whole. Writes go to a save file that
// replaces the target only on commit(): a failed or cut-off transfer leaves
// the earlier file as it was. Made a child of its reply; dropping it uncommitted
// discards what was written. An error page (status 400 and up) is read but
// never saved.
class StreamingSave : public QObject
{
    Q_OBJECT

public:
    StreamingSave(QNetworkReply* reply, const QString& fileName);

    // Whether a body byte taken so far was a newline; taken bytes are no
    // longer in the reply.
    bool sawNewline() const { return newline; }
    // Takes the rest of the body and replaces the target. False, logged, when
    // the file could not be opened, written or committed.
    bool commit();
    QString errorString() const { return file.errorString(); }

private:
    void takeArrived();
    bool open();

    QNetworkReply* reply;
    QSaveFile file;
    bool opened = false;
    bool failed = false;
    bool newline = false;
};

} // namespace VelHelper
