#pragma once

#include "platform/tray.h"

#include <QObject>
#include <QPointer>

#include <vector>

namespace tavren {

class ClashService;

// The tray's icon, menu and tool tip, kept in step with the core service. Signed out, the menu
// holds "显示窗口" and "退出"; signed in (while the main screen exists) also the system proxy
// (a check mark) and the two routing modes (radio marks). The icon shows whether the system
// proxy is on, the tool tip names the current node. "exit" is answered by the screen shown.
class AppTray : public QObject, public TrayListener {
    Q_OBJECT
public:
    static inline const QString kShow = QStringLiteral("show");
    static inline const QString kSystemProxy = QStringLiteral("system_proxy");
    static inline const QString kModeRule = QStringLiteral("mode_rule");
    static inline const QString kModeGlobal = QStringLiteral("mode_global");
    static inline const QString kExit = QStringLiteral("exit");
    static inline const QString kIconOff = QStringLiteral("assets/images/app_tray.png");
    static inline const QString kIconOn = QStringLiteral("assets/images/app_tray_on.png");

    static AppTray &instance();

    // Sets the icon and the menu and starts listening to the tray's clicks (desktop only).
    QCoro::Task<> start();
    bool started() const { return m_started; }

    // The main screen says when it is there; the menu follows.
    void setSignedIn(bool signedIn);
    bool signedIn() const { return m_signedIn; }

    // What the tray shows now.
    std::vector<TrayMenuItem> menuItems() const;
    QString iconAsset() const;
    QString toolTipText() const;

    void onTrayMenuItemClick(const QString &key) override;

private:
    AppTray();

    ClashService *clash() const;
    void followClashService();
    // Pushes icon, menu and tool tip on the next turn, once for a burst of changes.
    void scheduleRefresh();
    QCoro::Task<> refresh();
    QCoro::Task<> showWindow();
    QCoro::Task<> toggleSystemProxy();
    void changeMode(bool global);

    bool m_started = false;
    Tray *m_tray = nullptr; // the facility started on; never used after another is installed
    bool m_signedIn = false;
    bool m_refreshPending = false;
    QPointer<ClashService> m_followed;
    QString m_shownIcon;
};

} // namespace tavren
