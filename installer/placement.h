#pragma once

#include <QString>
#include <QStringList>

// File steps of an installation that must not leave it broken halfway.
namespace Placement {

// An exclusive lock on a folder for the life of the object; the kernel drops
// it when the process dies, so an interrupted run never blocks the next one.
class FolderLock
{
public:
    explicit FolderLock(const QString& folder);
    ~FolderLock();

    // Waits up to `ms` for the lock; false when another process holds it still.
    bool acquire(int ms);

private:
    Q_DISABLE_COPY(FolderLock)
    int fd;
};

// Removes the folder's entries (hidden ones too) that match one of the name
// filters, all but the one named `keep`; a link goes, never what it names.
void removeEntries(const QString& folder, const QStringList& nameFilters, const QString& keep = QString());

// Puts the complete new bundle `fresh` at `target`, where the old one (if
// any) then is no more; the old one is left below `fresh`'s folder. False,
// with the reason, when the old one still stands at `target`.
bool moveIntoPlace(const QString& fresh, const QString& target, QString* error);

} // namespace Placement
