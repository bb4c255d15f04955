#pragma once

#include <QCoroTask>
#include <QString>

#include <vector>

namespace tavren {

class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayIconMouseDown() {}
    virtual void onTrayIconRightMouseDown() {}
    virtual void onTrayMenuItemClick(const QString &key) { Q_UNUSED(key); }
};

struct TrayMenuItem {
    enum class Toggle { None, Check, Radio };
    QString key;
    QString label;
    bool enabled = true;
    // A check mark or a radio mark (radio items next to each other form one group). A click
    // only reports the key: the state shown changes when the menu is set again.
    Toggle toggle = Toggle::None;
    bool checked = false;
};

// The tray icon facility: icon, a context menu of keyed items, pop-up, and events.
class Tray {
public:
    virtual ~Tray() = default;

    static Tray &instance();
    static void setInstance(Tray *tray); // tests install a fake

    // `asset` is an application asset path such as "assets/images/app_tray.png"; setting
    // another asset later switches the icon.
    virtual QCoro::Task<> setIcon(const QString &asset) = 0;
    virtual QCoro::Task<> setContextMenu(const std::vector<TrayMenuItem> &items) = 0;
    // What the icon says on hover: a title and a line below it (empty: the title alone).
    virtual QCoro::Task<> setToolTip(const QString &title, const QString &text) = 0;
    virtual QCoro::Task<> popUpContextMenu() = 0;
    virtual void destroy() = 0;
    // False when the desktop shows no tray (stock GNOME without an extension): a hidden window
    // could not be brought back there.
    virtual bool isAvailable() const { return true; }

    void addListener(TrayListener *listener);
    void removeListener(TrayListener *listener);

    // Delivered to every listener in registration order.
    void emitIconMouseDown();
    void emitIconRightMouseDown();
    void emitMenuItemClick(const QString &key);

private:
    template <class F> void each(F &&f);
    std::vector<TrayListener *> m_listeners;
};

} // namespace tavren
