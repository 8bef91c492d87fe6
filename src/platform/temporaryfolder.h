#pragma once

#include <QTemporaryDir>

namespace VelHelper {
namespace Platform {

// A new folder made from a QTemporaryDir template, removed with all below it
// when the object goes, from descriptors: QTemporaryDir removes by path and
// leaves behind what lies deeper than PATH_MAX.
class TemporaryFolder
{
public:
    explicit TemporaryFolder(const QString& templatePath);
    ~TemporaryFolder();

    bool isValid() const { return folder.isValid(); }
    QString path() const { return folder.path(); }
    QString errorString() const { return folder.errorString(); }
    // Left in place when the object goes.
    void keep() { removeAtEnd = false; }

private:
    Q_DISABLE_COPY(TemporaryFolder)
    QTemporaryDir folder;
    bool removeAtEnd = true;
};

} // namespace Platform
} // namespace VelHelper
