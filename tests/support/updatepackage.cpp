#include "updatepackage.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace VelTest {

QByteArray buildUpdatePackage(const QString& folder, const QString& program)
{
    const QString macos = folder + QStringLiteral("/Install Velmarion Helper.app/Contents/MacOS");
    if (!QDir().mkpath(macos) || !QFile::copy(program, macos + QStringLiteral("/Install Velmarion Helper")))
        return QByteArray();
    QProcess zip;
    zip.setWorkingDirectory(folder);
    zip.start(QStringLiteral("zip"), {"-qr", "package.zip", "Install Velmarion Helper.app"});
    if (!zip.waitForFinished() || zip.exitCode() != 0)
        return QByteArray();
    return readBytes(folder + QStringLiteral("/package.zip"));
}

} // namespace VelTest
