#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

namespace VelHelper {

// Checks SHA-512 RSA signatures of packages against a PEM public key, by
// default the package-signing key built into the agent. Every failure of any
// kind is a false result; nothing is logged.
class Security
{
public:
    Security() = delete;

    static bool verfiySignature(const QByteArray& data, const QByteArray& signatureHex,
                                const QString& keyPath = QString());
    // The same check over everything left to read on `device`, hashed in
    // pieces so a large package never sits in memory whole.
    static bool verifyDeviceSignature(QIODevice& device, const QByteArray& signatureHex,
                                      const QString& keyPath = QString());
};

} // namespace VelHelper
