/*
 * Verifies a hex-encoded signature over the SHA-512 digest of a byte array or of a device's
 * remaining content. It checks against a PEM public key read from keyPath, or from the embedded
 * key resource when keyPath is empty. Both public functions share verify and differ only in how
 * they feed the digest: all bytes at once, or in pieces until the device ends.
 */
#include "security.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>

namespace VelHelper {

namespace {

// Pieces of one mebibyte keep memory fixed whatever the size of the package.
const qint64 pieceSize = 1024 * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// `feed` hands the signed bytes to the digest and reports whether every
// update succeeded.
bool verify(const QByteArray& signatureHex, const QString& keyPath,
            const std::function<bool(EVP_MD_CTX*)>& feed)
{
    const QByteArray signature = QByteArray::fromHex(signatureHex);

    QFile keyFile(keyPath.isEmpty() ? QStringLiteral(":/signature/public.key") : keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray keyText = keyFile.readAll();
    keyFile.close();

    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest is finished before the key is parsed. A failed read or update returns false
    // without the key being used.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1 || !feed(context.get()))
        return false;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyText.constData(), keyText.size()), &BIO_free);
    if (!bio)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key)
        return false;
    // EVP_VerifyFinal returns 1 only for a matching signature. A mismatch (0) and an error
    // (negative) both give false.
    return EVP_VerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                           static_cast<unsigned int>(signature.size()), key.get())
        == 1;
}

} // namespace

bool Security::verfiySignature(const QByteArray& data, const QByteArray& signatureHex, const QString& keyPath)
{
    return verify(signatureHex, keyPath, [&data](EVP_MD_CTX* context) {
        return EVP_DigestUpdate(context, data.constData(), static_cast<size_t>(data.size())) == 1;
    });
}

bool Security::verifyDeviceSignature(QIODevice& device, const QByteArray& signatureHex, const QString& keyPath)
{
    return verify(signatureHex, keyPath, [&device](EVP_MD_CTX* context) {
        QByteArray piece(pieceSize, Qt::Uninitialized);
        for (;;) {
            // Reading starts at the device's current position. A negative count is a read error,
            // and zero ends the data.
            const qint64 count = device.read(piece.data(), pieceSize);
            if (count < 0)
                return false;
            if (count == 0)
                return true;
            if (EVP_DigestUpdate(context, piece.constData(), static_cast<size_t>(count)) != 1)
                return false;
        }
    });
}

} // namespace VelHelper
