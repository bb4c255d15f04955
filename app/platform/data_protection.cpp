/*
 * Turns settings text into a marked, encrypted form and back. protect() encodes as UTF-8, seals,
 * then adds Base64 and a marker; unprotect() reverses this and passes unmarked text through. On
 * Windows sealing goes to DPAPI; elsewhere it is AES-256-GCM with one random key kept in the
 * user's key store and cached in m_key. The async calls first bring that key into memory through
 * fetchKey, then run the same synchronous path, so the asking thread is not blocked by the key
 * store.
 */
#include "platform/data_protection.h"

#include "runtime/logging.h"

#include "runtime/async.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>
#include <thread>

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

// data() detaches a shared QByteArray before the overwrite, so wiping one handle leaves another
// that shared its buffer intact. The callers rely on this when they assign to m_key and then wipe
// the local.
void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

std::optional<QByteArray> aesGcmSeal(const QByteArray &key, const QByteArray &plain)
{
    // The blob is nonce, ciphertext, tag: 5 bytes of text give 12 + 5 + 16 = 33 bytes. aesGcmOpen
    // splits by the same fixed sizes, so changing one makes stored values unreadable.
    QByteArray out(kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    // GCM must not see the same nonce twice under one key, so each call draws a new one. Sealing
    // equal text twice therefore gives different blobs.
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return std::nullopt;
    int len = 0;
    int total = 0;
    // The order matters: the nonce length is set before the nonce itself, and the context is fed
    // in, with a null output, before any text. `sizeof kContext - 1` leaves out the terminating
    // zero; aesGcmOpen must feed exactly the same bytes.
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
    // GCM output is as long as its input; any other total would put the tag at an offset where
    // aesGcmOpen does not look.
    if (!ok || total != plain.size())
        return std::nullopt;
    return out;
}

std::optional<QByteArray> aesGcmOpen(const QByteArray &key, const QByteArray &sealed)
{
    // The shortest valid blob is 28 bytes, nonce and tag around an empty text. The check also
    // keeps cipherSize from going negative.
    if (sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    const auto *cipher = nonce + kNonceSize;
    const int cipherSize = int(sealed.size()) - kNonceSize - kTagSize;
    // A copy, because the OpenSSL control call below takes a non-const pointer.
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
    // Decryption writes to `plain` before the tag is checked, so on failure these bytes are
    // unverified and must not reach the caller.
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

// Returns nothing when sealing fails, never the plain text, so a caller cannot store unprotected
// text by mistake.
std::optional<QString> DataProtection::protect(const QString &plain)
{
    const auto sealed = seal(plain.toUtf8());
    if (!sealed)
        return std::nullopt;
    return kMarker + QString::fromLatin1(sealed->toBase64());
}

std::optional<QString> DataProtection::unprotect(const QString &stored)
{
    // Unmarked text comes back unchanged and needs no key, so it is readable even when the key
    // store is not.
    if (!isProtected(stored))
        return stored;
    // Strict decoding: by default Qt skips invalid characters, which would pass a damaged value on
    // as a different blob.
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

// DPAPI manages the key itself, so there is none in this process to wipe.
void DataProtection::forgetKey() {}

// DPAPI needs no key store: nothing to wait for.
QCoro::Task<std::optional<QString>> DataProtection::protectAsync(QString plain)
{
    co_return protect(plain);
}

QCoro::Task<std::optional<QString>> DataProtection::unprotectAsync(QString stored)
{
    co_return unprotect(stored);
}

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
    // Copied first, because the buffer belongs to the DPAPI wrapper and goes back to it on the
    // next line.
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

// The blocking way to the key: the cached copy, then the key store, then, only with `create`, a
// new random key. Opening passes false, since a new key could not open an existing value.
std::optional<QByteArray> DataProtection::key(bool create)
{
    if (m_key.size() == kKeySize)
        return m_key;
    // One failure of the key store is remembered, so later calls fail at once and do not ask it
    // again. forgetKey() does not reset this.
    if (m_keyStoreFailed)
        return std::nullopt;

    keystore::Result found = keystore::load();
    if (found.status == keystore::Status::Unavailable) {
        m_keyStoreFailed = true;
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
    // The new key is used only once the key store has accepted it. Otherwise values would be
    // sealed with a key that is lost when the process ends.
    if (stored.status != keystore::Status::Found) {
        wipe(fresh);
        m_keyStoreFailed = true;
        qCWarning(lcRuntime).noquote()
            << u"data protection: the key store refused the key: "_s + QString::fromStdString(stored.error);
        return std::nullopt;
    }
    OPENSSL_cleanse(stored.key.data(), stored.key.size());
    m_key = fresh;
    wipe(fresh);
    return m_key;
}

namespace {
// Key store answers come from the key store's own thread and are handed over here, on the
// thread that asked.
struct KeyStoreAnswer {
    bool done = false;
    keystore::Result result;
    QTimer *wake = nullptr; // the asking frame's timer; cleared when that frame goes
};

// Clears the timer pointer when the asking frame ends, also when it is destroyed while suspended.
// The callback shares ownership of the answer, so a late result still has a place to go but no
// timer to wake.
struct WakeGuard {
    std::shared_ptr<KeyStoreAnswer> answer;
    ~WakeGuard() { answer->wake = nullptr; }
};

QObject *answerReceiver()
{
    // Never deleted: an answer may arrive at any time, even after whoever asked has gone.
    static QObject *receiver = new QObject;
    return receiver;
}

// Turns a callback from another thread into something to await: the coroutine sleeps on a timer
// that the answer restarts with zero delay. The receiver belongs to the thread of the first call,
// so all calls must come from that thread; the shared answer then needs no lock.
QCoro::Task<keystore::Result> askKeyStore(bool store, std::string key, std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    QObject *receiver = answerReceiver(); // made on this thread, before any answer can come
    auto answer = std::make_shared<KeyStoreAnswer>();
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(limit + 2s); // our own guard, should the key store's thread never call back
    answer->wake = &wake;
    // Declared after `wake` and so destroyed before it: the pointer is cleared while the timer
    // still exists.
    WakeGuard guard{answer};
    keystore::Done done = [answer, receiver](keystore::Result result) {
        // Queued even if `done` is called at once, so the answer is handled by the event loop,
        // after the coroutine has suspended on the timer.
        QMetaObject::invokeMethod(
            receiver,
            [answer, result = std::move(result)]() mutable {
                answer->result = std::move(result);
                answer->done = true;
                if (answer->wake)
                    answer->wake->start(0);
            },
            Qt::QueuedConnection);
    };
    if (store)
        keystore::storeAsync(key, limit, std::move(done));
    else
        keystore::loadAsync(limit, std::move(done));
    // The key store function must have copied the key by now, because this wipes the coroutine's
    // own string.
    OPENSSL_cleanse(key.data(), key.size());
    co_await wake;
    // The timer also fires when the time is up; `done` tells the two apart. With a limit of 5 s
    // the wait ends after 7 s.
    if (!answer->done) {
        keystore::Result none;
        none.error = "the key store did not answer";
        co_return none;
    }
    // std::string copies its characters, so wiping the shared answer leaves the returned key
    // intact.
    keystore::Result result = answer->result;
    OPENSSL_cleanse(answer->result.key.data(), answer->result.key.size());
    co_return result;
}
} // namespace

// Brings the key into m_key without blocking and tells whether it is there. It keeps the rules of
// key(), and adds m_keyMissing, which remembers that the key store answered but held no usable
// key.
QCoro::Task<bool> DataProtection::fetchKey(bool create)
{
    using namespace std::chrono_literals;
    // The object may go while a key store request is out: look again after every wait.
    const std::weak_ptr<int> life = m_life;
    // One request at a time: two key creations side by side would each store their own key.
    while (m_fetching) {
        co_await delay(10ms);
        if (life.expired())
            co_return false;
    }
    // Checked after the wait: the request that was running may already have fetched the key or
    // found the store unavailable.
    if (m_key.size() == kKeySize)
        co_return true;
    // With no key stored, opening fails at once, while creating goes on and skips the load. So an
    // unprotect on an empty store, followed by a protect, costs one load and one store.
    if (m_keyStoreFailed || (!create && m_keyMissing))
        co_return false;
    m_fetching = true;
    bool held = false;
    if (!m_keyMissing) {
        QCoro::Task<keystore::Result> asking = askKeyStore(false, std::string(), m_limit);
        keystore::Result found = co_await std::move(asking);
        // From here on members may be gone, so nothing of the object is touched, not even
        // m_fetching.
        if (life.expired())
            co_return false;
        if (found.status == keystore::Status::Unavailable) {
            m_keyStoreFailed = true;
            qCWarning(lcRuntime).noquote()
                << u"data protection: no key store answers: "_s + QString::fromStdString(found.error);
        } else if (found.status == keystore::Status::Found) {
            QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(found.key));
            OPENSSL_cleanse(found.key.data(), found.key.size());
            if (raw.size() == kKeySize) {
                m_key = raw;
                held = true;
            } else {
                // A key of the wrong size cannot open anything we wrote; replacing it loses nothing.
                qCWarning(lcRuntime).noquote() << u"data protection: stored key is damaged"_s;
                // Treated like a missing key: a later protect replaces it, while an unprotect
                // fails without asking again.
                m_keyMissing = true;
            }
            wipe(raw);
        } else {
            m_keyMissing = true;
        }
    }
    if (!held && create && !m_keyStoreFailed) {
        QByteArray fresh(kKeySize, Qt::Uninitialized);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(fresh.data()), kKeySize) == 1) {
            std::string text = fresh.toBase64().toStdString();
            QCoro::Task<keystore::Result> storing = askKeyStore(true, text, m_limit);
            keystore::Result stored = co_await std::move(storing);
            if (life.expired())
                co_return false;
            OPENSSL_cleanse(text.data(), text.size());
            OPENSSL_cleanse(stored.key.data(), stored.key.size());
            if (stored.status == keystore::Status::Found) {
                // Taken only after the store succeeded; clearing m_keyMissing keeps the two flags
                // in step with the key now held.
                m_key = fresh;
                m_keyMissing = false;
                held = true;
            } else {
                m_keyStoreFailed = true;
                qCWarning(lcRuntime).noquote() << u"data protection: the key store refused the key: "_s +
                                                      QString::fromStdString(stored.error);
            }
        }
        wipe(fresh);
    }
    // The early returns since the flag was set are all for a destroyed object. Any new one for a
    // living object must clear the flag too, or waiting callers would poll forever.
    m_fetching = false;
    co_return held;
}

QCoro::Task<std::optional<QString>> DataProtection::protectAsync(QString plain)
{
    const std::weak_ptr<int> life = m_life;
    const bool held = co_await fetchKey(true);
    if (!held || life.expired())
        co_return std::nullopt;
    co_return protect(plain); // the key is in memory now: no key store call
}

QCoro::Task<std::optional<QString>> DataProtection::unprotectAsync(QString stored)
{
    // Unmarked text skips the key store. For marked text the key is only looked up, never created.
    if (isProtected(stored)) {
        const std::weak_ptr<int> life = m_life;
        const bool held = co_await fetchKey(false);
        if (!held || life.expired())
            co_return std::nullopt;
    }
    co_return unprotect(stored);
}

// Creates the key on first use; open() below does not. After a successful fetchKey both find it in
// m_key.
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
    // Fails for a blob that is too short, was altered, or was sealed with another key or context;
    // the result does not tell these apart.
    auto plain = aesGcmOpen(*k, sealed);
    if (!plain)
        qCWarning(lcRuntime).noquote()
            << u"data protection: stored value does not open with this user's key"_s;
    return plain;
}

#endif

#if defined(Q_OS_MACOS)
// The Keychain answers locally; its calls only move off the asking thread.
namespace keystore {
void loadAsync(std::chrono::milliseconds, Done done)
{
    // load() may block, so it runs on its own thread and `done` is called there; askKeyStore's
    // callback posts the result back. The limit is not used here, which leaves askKeyStore's timer
    // to bound the wait.
    std::thread([done = std::move(done)] { done(load()); }).detach();
}
void storeAsync(const std::string &key, std::chrono::milliseconds, Done done)
{
    // The key is captured by value because the caller wipes its string as soon as this returns.
    std::thread([key, done = std::move(done)] { done(store(key)); }).detach();
}
} // namespace keystore
#endif

} // namespace tavren
