#pragma once

// The tray on Linux desktops: a StatusNotifierItem whose menu is a com.canonical.dbusmenu
// object, both on the session bus. The desktop's tray host draws the icon and the menu, so the
// process needs no widgets (QSystemTrayIcon and QMenu would map all of QtWidgets for one icon).

#include "platform/tray.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QImage>
#include <QList>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tavren {

namespace sni {
// The wire types, shared with the tests that read them back.
struct Pixmap { // (iiay): ARGB32, big-endian
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using Pixmaps = QList<Pixmap>;

struct ToolTip { // (sa(iiay)ss)
    QString iconName;
    Pixmaps pixmaps;
    QString title;
    QString text;
};

struct MenuLayout { // (ia{sv}av), children as variants of the same
    int id = 0;
    QVariantMap properties;
    QList<MenuLayout> children;
};

struct MenuItemProperties { // (ia{sv})
    int id = 0;
    QVariantMap properties;
};

struct MenuItemPropertyNames { // (ias)
    int id = 0;
    QStringList names;
};

struct MenuEvent { // (isvu)
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

// Registers the types above with QtDBus (once per process).
void registerTypes();

inline constexpr auto kWatcherService = "org.kde.StatusNotifierWatcher";
inline constexpr auto kWatcherPath = "/StatusNotifierWatcher";
inline constexpr auto kItemPath = "/StatusNotifierItem";
inline constexpr auto kMenuPath = "/MenuBar";
} // namespace sni

class SniItemAdaptor;
class SniMenuAdaptor;
class SniWatch;

class SniTray : public Tray {
public:
    explicit SniTray(QDBusConnection bus = QDBusConnection::sessionBus());
    ~SniTray() override;

    QCoro::Task<> setIcon(const QString &asset) override;
    QCoro::Task<> setContextMenu(const std::vector<TrayMenuItem> &items) override;
    QCoro::Task<> setToolTip(const QString &title, const QString &text) override;
    QCoro::Task<> popUpContextMenu() override;
    void destroy() override;
    bool isAvailable() const override;

    // The bus name the item is registered under ("org.kde.StatusNotifierItem-PID-N").
    QString serviceName() const { return m_serviceName; }

private:
    friend class SniItemAdaptor;
    friend class SniMenuAdaptor;
    friend class SniWatch;

    void ensureExported();
    void registerWithWatcher();
    void readHostRegistered();
    sni::MenuLayout layout(int parentId, int depth, const QStringList &names) const;
    QVariantMap itemProperties(int id, const QStringList &names) const;
    void menuEvent(int id, const QString &eventId);
    const sni::Pixmaps &iconPixmaps() const;

    QDBusConnection m_bus;
    QString m_serviceName;
    bool m_exported = false;
    std::unique_ptr<QObject> m_item;
    std::unique_ptr<QObject> m_menu;
    SniItemAdaptor *m_itemAdaptor = nullptr;
    SniMenuAdaptor *m_menuAdaptor = nullptr;
    std::unique_ptr<SniWatch> m_watch; // follows the watcher and its hosts
    // Decoded once per asset: switching between two icons costs nothing after the first time.
    QHash<QString, sni::Pixmaps> m_icons;
    QString m_iconAsset;
    QString m_toolTipTitle;
    QString m_toolTipText;
    std::vector<TrayMenuItem> m_items; // item i has the menu id i + 1; the root is 0
    uint m_revision = 1;
    mutable std::optional<bool> m_hostRegistered;
};

} // namespace tavren

Q_DECLARE_METATYPE(tavren::sni::Pixmap)
Q_DECLARE_METATYPE(tavren::sni::ToolTip)
Q_DECLARE_METATYPE(tavren::sni::MenuLayout)
Q_DECLARE_METATYPE(tavren::sni::MenuItemProperties)
Q_DECLARE_METATYPE(tavren::sni::MenuItemPropertyNames)
Q_DECLARE_METATYPE(tavren::sni::MenuEvent)

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::Pixmap &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::Pixmap &value);
QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::ToolTip &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::ToolTip &value);
QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuLayout &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuLayout &value);
QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuItemProperties &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuItemProperties &value);
QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuItemPropertyNames &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuItemPropertyNames &value);
QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuEvent &value);
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuEvent &value);
