#pragma once

#include "bean/clash_config_entity.h"
#include "service/clash/run_fence.h"

#include <QCoroTask>
#include <QObject>

namespace tavren {

class SettingsStore;

// Points the operating system's proxy at the core and takes it away: through the desktop's
// system-proxy facility (HTTP and HTTPS, and SOCKS where the platform sets one), elsewhere
// through the "ClashPlugin" channel. Owns the flag the power button shows, kept in the settings
// store as "system_proxy" so the next start knows what it left behind.
class SystemProxyControl : public QObject {
    Q_OBJECT
public:
    SystemProxyControl(bool desktop, bool setsSocksProxy, SettingsStore &settings, QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    // Never fails: a failure is logged and leaves the flag off.
    QCoro::Task<> set(ClashConfigEntity entity);
    // Throws when the facility fails. `permanent` false keeps the flag (and the stored value).
    QCoro::Task<> clear(bool permanent);
    QCoro::Task<> setEnabled(bool value);
    // The stored flag ("system_proxy"), false when none.
    bool isStored() const;
    // Waits until the set or clear under way, if any, has ended.
    QCoro::Task<> settled();

signals:
    void enabledChanged();
    // A set (`turningOn`) or clear that did not go through, with the reason for the user.
    void failed(bool turningOn, const QString &reason);

private:
    bool m_desktop;
    bool m_setsSocksProxy;
    SettingsStore &m_settings;
    bool m_enabled = false;
    // One change of the desktop's proxy at a time, so a clear never overtakes a set.
    AsyncLock m_changes;
};

} // namespace tavren
