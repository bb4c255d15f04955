/*
 * Implements the tray with QSystemTrayIcon and QMenu. The icon is created by the first setIcon(),
 * while the menu is rebuilt from scratch by every setContextMenu(). Clicks on either are passed to
 * the base class, which informs the listeners. None of the coroutines awaits anything, so their
 * work is done in one go.
 */
#include "platform/qt_tray.h"

#include <QActionGroup>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

using namespace Qt::StringLiterals;

namespace tavren {

QtTray::QtTray() = default;
QtTray::~QtTray()
{
    destroy();
}

QCoro::Task<> QtTray::setIcon(const QString &asset)
{
    // Creating the icon only once also connects the signal only once, so a later change of image
    // does not double the click events.
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        QObject::connect(m_icon.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger)
                                 emitIconMouseDown();
                             else if (reason == QSystemTrayIcon::Context)
                                 emitIconRightMouseDown();
                         });
    }
    m_icon->setIcon(QIcon(u":/"_s + asset));
    // Applies a tooltip that was set before the icon existed.
    m_icon->setToolTip(m_toolTip);
    m_icon->show();
    co_return;
}

QCoro::Task<> QtTray::setContextMenu(const std::vector<TrayMenuItem> &items)
{
    // Replacing the menu deletes the old one with its actions and their connections.
    m_menu = std::make_unique<QMenu>();
    QActionGroup *radios = nullptr;
    std::vector<std::pair<QAction *, bool>> states;
    std::vector<std::pair<QAction *, QString>> keys;
    for (const auto &item : items) {
        QAction *action = m_menu->addAction(item.label);
        action->setEnabled(item.enabled);
        // Any other kind of item ends the group: Radio, Radio, None, Radio gives one group of two
        // and one of one.
        if (item.toggle == TrayMenuItem::Toggle::Radio) {
            // Radio items next to each other form one group.
            if (!radios) {
                radios = new QActionGroup(m_menu.get());
                // Lets a group have no checked item, which the plain exclusive policy would not
                // allow once one is checked.
                radios->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
            }
            radios->addAction(action);
        } else {
            radios = nullptr;
        }
        if (item.toggle != TrayMenuItem::Toggle::None) {
            action->setCheckable(true);
            action->setChecked(item.checked);
            states.emplace_back(action, item.checked);
        }
        keys.emplace_back(action, item.key);
    }
    // Connected in a second pass because each handler captures a copy of states, which must
    // already list every checkable item.
    for (const auto &[action, key] : keys) {
        QObject::connect(action, &QAction::triggered, [this, key, states] {
            // The marks show what is, until the listener sets the menu again.
            for (const auto &[marked, checked] : states)
                marked->setChecked(checked);
            // Comes after the marks are restored, since a listener may set a new menu and so
            // delete the actions that states points to.
            emitMenuItemClick(key);
        });
    }
    if (m_icon)
        m_icon->setContextMenu(m_menu.get());
    co_return;
}

QCoro::Task<> QtTray::setToolTip(const QString &title, const QString &text)
{
    m_toolTip = text.isEmpty() ? title : title + u'\n' + text;
    if (m_icon)
        m_icon->setToolTip(m_toolTip);
    co_return;
}

QCoro::Task<> QtTray::popUpContextMenu()
{
    if (m_menu)
        m_menu->popup(QCursor::pos());
    co_return;
}

bool QtTray::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void QtTray::destroy()
{
    // The icon does not own its context menu, so the icon goes first and the menu after it.
    if (m_icon) {
        m_icon->hide();
        m_icon.reset();
    }
    m_menu.reset();
}

} // namespace tavren
