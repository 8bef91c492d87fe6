/*
 * Signs data with the development private key through OpenSSL's one-shot digest-sign with SHA-512
 * and returns the signature hex-encoded.
 */
#include "signing.h"

#include "testsupport.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace VelTest {

QByteArray signHex(const QByteArray& data)
{
    const QByteArray keyText = readBytes(devKeysDir() + QStringLiteral("/signing-private.pem"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyText.constData(), keyText.size()), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    // The first EVP_DigestSign call has no output buffer and only reports the maximum length. The
    // second writes the signature, and the array is then cut to the length actually written. Any
    // failure gives an empty result.
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(data.constData()), data.size())
            != 1)
        return QByteArray();
    QByteArray signature(static_cast<int>(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.constData()), data.size())
        != 1)
        return QByteArray();
    signature.resize(static_cast<int>(length));
    return signature.toHex();
}

} // namespace VelTest
