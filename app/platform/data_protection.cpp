#include "platform/data_protection.h"

#include "runtime/logging.h"

#include <QLoggingCategory>

#if defined(Q_OS_WIN)
#include "platform/data_protection_win.h"
#else
#include "platform/data_protection_keystore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// Marks the protected form; anything else under a protected key is a value from before.
const QString kMarker = u"tavren-protected:1:"_s;

#if !defined(Q_OS_WIN)
constexpr int kKeySize = 32;   // AES-256
constexpr int kNonceSize = 12; // GCM's standard nonce
constexpr int kTagSize = 16;
// Authenticated with the ciphertext, so a blob made for another purpose does not open here.
constexpr char kContext[] = "tavren-pro settings v1";

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

std::optional<QByteArray> aesGcmSeal(const QByteArray &key, const QByteArray &plain)
{
    QByteArray out(kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return std::nullopt;
    int len = 0;
    int total = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(kContext),
                                int(sizeof kContext - 1)) == 1;
    auto *cipher = nonce + kNonceSize;
    ok =
        ok && EVP_EncryptUpdate(ctx, cipher, &len, reinterpret_cast<const unsigned char *>(plain.constData()),
                                int(plain.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(ctx, cipher + total, &len) == 1;
    total += len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + total) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || total != plain.size())
        return std::nullopt;
    return out;
}

std::optional<QByteArray> aesGcmOpen(const QByteArray &key, const QByteArray &sealed)
{
    if (sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    const auto *cipher = nonce + kNonceSize;
    const int cipherSize = int(sealed.size()) - kNonceSize - kTagSize;
    QByteArray tag = sealed.right(kTagSize);
    QByteArray plain(cipherSize, Qt::Uninitialized);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return std::nullopt;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr,
                                 reinterpret_cast<const unsigned char *>(key.constData()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(kContext),
                                int(sizeof kContext - 1)) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &len, cipher,
                                cipherSize) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    int finalLen = 0;
    // The tag check happens here: an altered blob or a wrong key fails.
    ok =
        ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + len, &finalLen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        wipe(plain);
        return std::nullopt;
    }
    return plain;
}
#endif
} // namespace

DataProtection &DataProtection::instance()
{
    static DataProtection protection;
    return protection;
}

DataProtection::~DataProtection()
{
    forgetKey();
}

bool DataProtection::isProtected(const QString &stored)
{
    return stored.startsWith(kMarker);
}

std::optional<QString> DataProtection::protect(const QString &plain)
{
    const auto sealed = seal(plain.toUtf8());
    if (!sealed)
        return std::nullopt;
    return kMarker + QString::fromLatin1(sealed->toBase64());
}

std::optional<QString> DataProtection::unprotect(const QString &stored)
{
    if (!isProtected(stored))
        return stored;
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(kMarker.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        qCWarning(lcRuntime).noquote() << u"data protection: stored value is damaged"_s;
        return std::nullopt;
    }
    const auto plain = open(*decoded);
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

#if defined(Q_OS_WIN)

void DataProtection::forgetKey() {}

std::optional<QByteArray> DataProtection::seal(const QByteArray &plain)
{
    unsigned char *out = nullptr;
    size_t outLen = 0;
    const unsigned long error = tavren_dpapi_protect(
        reinterpret_cast<const unsigned char *>(plain.constData()), size_t(plain.size()), &out, &outLen);
    if (error) {
        qCWarning(lcRuntime).noquote()
            << u"data protection: CryptProtectData failed, error "_s + QString::number(error);
        return std::nullopt;
    }
    QByteArray sealed(reinterpret_cast<const char *>(out), qsizetype(outLen));
    tavren_dpapi_free(out, outLen);
    return sealed;
}

std::optional<QByteArray> DataProtection::open(const QByteArray &sealed)
{
    unsigned char *out = nullptr;
    size_t outLen = 0;
    const unsigned long error = tavren_dpapi_unprotect(
        reinterpret_cast<const unsigned char *>(sealed.constData()), size_t(sealed.size()), &out, &outLen);
    if (error) {
        qCWarning(lcRuntime).noquote()
            << u"data protection: CryptUnprotectData failed, error "_s + QString::number(error);
        return std::nullopt;
    }
    QByteArray plain(reinterpret_cast<const char *>(out), qsizetype(outLen));
    tavren_dpapi_free(out, outLen);
    return plain;
}

#else

void DataProtection::forgetKey()
{
    wipe(m_key);
}

std::optional<QByteArray> DataProtection::key(bool create)
{
    if (m_key.size() == kKeySize)
        return m_key;

    keystore::Result found = keystore::load();
    if (found.status == keystore::Status::Unavailable) {
        qCWarning(lcRuntime).noquote()
            << u"data protection: no key store answers: "_s + QString::fromStdString(found.error);
        return std::nullopt;
    }
    if (found.status == keystore::Status::Found) {
        QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(found.key));
        OPENSSL_cleanse(found.key.data(), found.key.size());
        if (raw.size() == kKeySize) {
            m_key = raw;
            wipe(raw);
            return m_key;
        }
        wipe(raw);
        // A key of the wrong size cannot open anything we wrote; replacing it loses nothing.
        qCWarning(lcRuntime).noquote() << u"data protection: stored key is damaged"_s;
    }
    if (!create)
        return std::nullopt;

    QByteArray fresh(kKeySize, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), kKeySize) != 1)
        return std::nullopt;
    std::string text = fresh.toBase64().toStdString();
    keystore::Result stored = keystore::store(text);
    OPENSSL_cleanse(text.data(), text.size());
    if (stored.status != keystore::Status::Found) {
        wipe(fresh);
        qCWarning(lcRuntime).noquote()
            << u"data protection: the key store refused the key: "_s + QString::fromStdString(stored.error);
        return std::nullopt;
    }
    OPENSSL_cleanse(stored.key.data(), stored.key.size());
    m_key = fresh;
    wipe(fresh);
    return m_key;
}

std::optional<QByteArray> DataProtection::seal(const QByteArray &plain)
{
    const auto k = key(true);
    if (!k)
        return std::nullopt;
    return aesGcmSeal(*k, plain);
}

std::optional<QByteArray> DataProtection::open(const QByteArray &sealed)
{
    const auto k = key(false);
    if (!k)
        return std::nullopt;
    auto plain = aesGcmOpen(*k, sealed);
    if (!plain)
        qCWarning(lcRuntime).noquote()
            << u"data protection: stored value does not open with this user's key"_s;
    return plain;
}

#endif

} // namespace tavren
