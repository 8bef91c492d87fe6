/*
 * Builds zip update packages for tests. One copies a given program into the installer bundle and
 * zips the bundle with the zip command; the other writes a package holding only a text file
 * through ZipWriter. Each returns the package's bytes, empty on any failure.
 */
#include "updatepackage.h"

#include "testsupport.h"
#include "zipwriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace VelTest {

QByteArray buildUpdatePackage(const QString& folder, const QString& program)
{
    const QString bundle = folder + QStringLiteral("/Install Velmarion Helper.app");
    if (!QDir().mkpath(bundle + QStringLiteral("/Contents/MacOS"))
        || !QFile::copy(program, bundle + QStringLiteral("/Contents/MacOS/Install Velmarion Helper")))
        return QByteArray();
    return zipInstallerBundle(bundle, folder);
}

QByteArray zipInstallerBundle(const QString& bundle, const QString& folder)
{
    const QFileInfo info(bundle);
    const QString package = QDir(folder).absoluteFilePath(QStringLiteral("package.zip"));
    // zip adds to an existing archive, so a package left from before is removed first.
    QFile::remove(package);
    // zip keeps the permission bits, which the unpacking applies again.
    QProcess zip;
    // Working in the bundle's parent makes every entry start with the bundle's own name; -q is
    // quiet, -r recurses, -1 is fastest.
    zip.setWorkingDirectory(info.absolutePath());
    zip.start(QStringLiteral("zip"), {"-qr1", package, info.fileName()});
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
        return QByteArray();
    return readBytes(package);
}

QByteArray buildPackageWithoutInstaller(const QString& folder)
{
    const QString package = folder + QStringLiteral("/no-installer.zip");
    ZipWriter zip(package);
    // close() must also succeed, or the package is incomplete.
    if (!zip.addFile("README.txt", "No installer in here.\n") || !zip.close())
        return QByteArray();
    return readBytes(package);
}

} // namespace VelTest
