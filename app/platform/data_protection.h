#pragma once

#include <QByteArray>
#include <QString>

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
    std::optional<QString> protect(const QString &plain);

    // Reads what protect() wrote. A value without the protected form's marker was written
    // before protection existed and is returned as it stands (isProtected() tells them apart).
    // Absent when a protected value cannot be opened (other user, lost key, altered text).
    std::optional<QString> unprotect(const QString &stored);

    static bool isProtected(const QString &stored);

    // Drops the key held in memory, so the next call asks the key store again.
    void forgetKey();

private:
    std::optional<QByteArray> seal(const QByteArray &plain);
    std::optional<QByteArray> open(const QByteArray &sealed);
#if !defined(Q_OS_WIN)
    std::optional<QByteArray> key(bool create);
    QByteArray m_key;
#endif
};

} // namespace tavren
