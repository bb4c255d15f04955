/*
 * Holds the platform-independent part of the window manager, the tray and the package information.
 * Both singletons are plain pointers that setInstance() fills and instance() dereferences, so
 * setting must come first. Events go from the emit methods to the registered listeners, which are
 * kept as raw pointers and must be removed before they are destroyed.
 */
#include "platform/desktop.h"
#include "platform/package_info.h"
#include "platform/tray.h"
#include "platform/window_manager.h"

#include "build_values.h"
#include "runtime/app_environment.h"

#ifdef Q_OS_WIN
#include "platform/version_block_win.h"
#endif

#include <QCoreApplication>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
WindowManager *g_windowManager = nullptr;
Tray *g_tray = nullptr;
} // namespace

bool isDesktop()
{
    // A value set in the environment wins over the compiled platform, even when it is false.
    if (const auto &desktop = AppEnvironment::current().desktop)
        return *desktop;
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || (defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID))
    return true;
#else
    return false;
#endif
}

WindowManager &WindowManager::instance()
{
    // The assertion is checked only in builds that keep Q_ASSERT; the pointer is not tested
    // otherwise.
    Q_ASSERT(g_windowManager);
    return *g_windowManager;
}
void WindowManager::setInstance(WindowManager *manager)
{
    g_windowManager = manager;
}

// Adding a listener twice has no effect, so it gets each event once and a single removal is
// enough.
void WindowManager::addListener(WindowListener *listener)
{
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void WindowManager::removeListener(WindowListener *listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

// Listeners may add or remove listeners while an event runs, so the loop walks a copy. Each one is
// looked up again before its call: one removed meanwhile is skipped, and one added meanwhile waits
// for the next event.
void WindowManager::emitEvent(void (WindowListener::*event)())
{
    const auto snapshot = m_listeners;
    for (auto *listener : snapshot) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
            (listener->*event)();
    }
}

Tray &Tray::instance()
{
    Q_ASSERT(g_tray);
    return *g_tray;
}
void Tray::setInstance(Tray *tray)
{
    g_tray = tray;
}

void Tray::addListener(TrayListener *listener)
{
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void Tray::removeListener(TrayListener *listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

// Follows the same rule as WindowManager::emitEvent(), but takes a callable so that an event can
// carry arguments, such as the key of a menu item.
template <class F> void Tray::each(F &&f)
{
    const auto snapshot = m_listeners;
    for (auto *listener : snapshot) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
            f(listener);
    }
}

void Tray::emitIconMouseDown()
{
    each([](TrayListener *l) { l->onTrayIconMouseDown(); });
}
void Tray::emitIconRightMouseDown()
{
    each([](TrayListener *l) { l->onTrayIconRightMouseDown(); });
}
void Tray::emitMenuItemClick(const QString &key)
{
    each([&key](TrayListener *l) { l->onTrayMenuItemClick(key); });
}

PackageInfo PackageInfo::current()
{
#ifdef Q_OS_WIN
    // The host program's version block names the application on Windows.
    TavrenVersionBlock block;
    // A block without a product name is passed over in favour of the built-in values below.
    if (tavren_read_version_block(&block) == 0 && block.product_name[0])
        return PackageInfo{QString::fromUtf8(block.product_name), QString::fromUtf8(block.internal_name),
                           QString::fromUtf8(block.product_version)};
#endif
    return PackageInfo{u"tavren pro"_s, u"tavrenpro"_s, QString::fromLatin1(build::appVersion)};
}

} // namespace tavren
