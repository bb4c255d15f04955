#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tavren {

// Keeps small secrets (the access token) at rest with the operating system's per-user
// protection: DPAPI for the current user on Windows; on Linux and macOS AES-256-GCM with a key
// held by the Secret Service or the Keychain. Protected values are text, fit for the settings
// file, and only the same user on the same machine can read them back.
//
// There is deliberately no weaker fallback: when no key store answers, protect() gives absent
// and the caller keeps the secret in memory for this run only.
class DataProtection {
public:
    // The process-wide instance.
    static DataProtection &instance();

    DataProtection() = default;
    ~DataProtection();
    DataProtection(const DataProtection &) = delete;
    DataProtection &operator=(const DataProtection &) = delete;

    // The protected form of `plain`, or absent when this machine offers no protection now.
    // Asks the key store and waits for it (tests and tools; the client uses the forms below).
    std::optional<QString> protect(const QString &plain);

    // Reads what protect() wrote. A value without the protected form's marker was written
    // before protection existed and is returned as it stands (isProtected() tells them apart).
    // Absent when a protected value cannot be opened (other user, lost key, altered text).
    std::optional<QString> unprotect(const QString &stored);

    // The same without blocking the caller's thread: the key store is asked in the background
    // and given up after keyStoreLimit(). The key, or the key store's failure, is remembered
    // for the life of this object, so a key store that does not answer is asked only once.
    QCoro::Task<std::optional<QString>> protectAsync(QString plain);
    QCoro::Task<std::optional<QString>> unprotectAsync(QString stored);

    // True once the key store failed (no answer in time, refused, none running) in this run.
    bool keyStoreFailed() const { return m_keyStoreFailed; }
    std::chrono::milliseconds keyStoreLimit() const { return m_limit; }
    void setKeyStoreLimit(std::chrono::milliseconds limit) { m_limit = limit; }

    static bool isProtected(const QString &stored);

    // Drops the key held in memory, so the next call asks the key store again.
    void forgetKey();

private:
    std::optional<QByteArray> seal(const QByteArray &plain);
    std::optional<QByteArray> open(const QByteArray &sealed);
#if !defined(Q_OS_WIN)
    std::optional<QByteArray> key(bool create);
    QCoro::Task<bool> fetchKey(bool create);
    bool m_fetching = false;
    QByteArray m_key;
    bool m_keyMissing = false; // the key store answered and holds no key
#endif
    bool m_keyStoreFailed = false;
    std::chrono::milliseconds m_limit{3000};
    std::shared_ptr<int> m_life = std::make_shared<int>(0); // expires with this object
};

} // namespace tavren
