/*
 * QTemporaryDir's own removal is off, so only the destructor removes the tree, unless keep() was
 * called or creation failed.
 */
#include "temporaryfolder.h"

#include "foldertree.h"

namespace VelHelper {
namespace Platform {

TemporaryFolder::TemporaryFolder(const QString& templatePath)
    : folder(templatePath)
{
    folder.setAutoRemove(false);
}

TemporaryFolder::~TemporaryFolder()
{
    if (removeAtEnd && folder.isValid())
        removeFolderTree(folder.path());
}

} // namespace Platform
} // namespace VelHelper
