/*
 * Declares the Qt tray, which owns its icon and its menu.
 */
#pragma once

#include "platform/tray.h"

#include <memory>

class QSystemTrayIcon;
class QMenu;

namespace tavren {

class QtTray : public Tray {
public:
    QtTray();
    // Defined in the source file, where the forward-declared classes held by the unique_ptr
    // members are complete.
    ~QtTray() override;

    QCoro::Task<> setIcon(const QString &asset) override;
    QCoro::Task<> setContextMenu(const std::vector<TrayMenuItem> &items) override;
    QCoro::Task<> setToolTip(const QString &title, const QString &text) override;
    QCoro::Task<> popUpContextMenu() override;
    void destroy() override;
    bool isAvailable() const override;

private:
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
    // Kept here so that setIcon() can apply it later.
    QString m_toolTip;
};

} // namespace tavren
