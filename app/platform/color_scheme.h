#pragma once

#include <QObject>
#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusVariant>
#endif

namespace tavren {

// The desktop's light or dark preference. On Linux the XDG desktop portal's
// org.freedesktop.appearance "color-scheme" (0 no preference, 1 dark, 2 light), read once and
// followed through SettingChanged; without a portal, and on other systems, no preference.
class DesktopColorScheme : public QObject {
    Q_OBJECT
public:
    enum class Scheme { NoPreference, Dark, Light };
    Q_ENUM(Scheme)

#ifdef Q_OS_LINUX
    explicit DesktopColorScheme(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
#else
    explicit DesktopColorScheme(QObject *parent = nullptr);
#endif
    ~DesktopColorScheme() override;

    static DesktopColorScheme &instance();
    static void setInstance(DesktopColorScheme *scheme); // tests install their own

    // Asks the portal (without waiting) and starts to follow it; once is enough.
    void start();
    Scheme scheme() const { return m_scheme; }
    bool prefersDark() const { return m_scheme == Scheme::Dark; }
    // The portal's value: 1 dark, 2 light, anything else no preference.
    static Scheme fromPortalValue(const QVariant &value);

signals:
    void schemeChanged();

private slots:
#ifdef Q_OS_LINUX
    void onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);
#endif

private:
    void setScheme(Scheme scheme);

#ifdef Q_OS_LINUX
    QDBusConnection m_bus;
#endif
    bool m_started = false;
    Scheme m_scheme = Scheme::NoPreference;
};

} // namespace tavren
