#include "platform/desktop.h"
#include "platform/package_info.h"
#include "platform/tray.h"
#include "platform/window_manager.h"

#include "build_values.h"

#ifdef Q_OS_WIN
#include "platform/package_info_win.h"
#endif

#include <QCoreApplication>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
std::optional<bool> g_desktopOverride;
WindowManager *g_windowManager = nullptr;
Tray *g_tray = nullptr;
} // namespace

bool isDesktop()
{
    if (g_desktopOverride)
        return *g_desktopOverride;
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS) || (defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID))
    return true;
#else
    return false;
#endif
}

void overrideIsDesktop(std::optional<bool> value)
{
    g_desktopOverride = value;
}

WindowManager &WindowManager::instance()
{
    Q_ASSERT(g_windowManager);
    return *g_windowManager;
}
void WindowManager::setInstance(WindowManager *manager)
{
    g_windowManager = manager;
}

void WindowManager::addListener(WindowListener *listener)
{
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void WindowManager::removeListener(WindowListener *listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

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
    // The host's version block names the product ("tavren pro") and its version.
    auto entry = [](const wchar_t *key, const QString &fallback) {
        wchar_t text[256];
        if (tavren_version_string(nullptr, key, text, sizeof text / sizeof text[0]) == 0 && text[0])
            return QString::fromWCharArray(text);
        return fallback;
    };
    return PackageInfo{entry(L"ProductName", u"tavren pro"_s), entry(L"InternalName", u"tavrenpro"_s),
                       entry(L"ProductVersion", QString::fromLatin1(build::appVersion))};
#else
    return PackageInfo{u"tavren pro"_s, u"tavrenpro"_s, QString::fromLatin1(build::appVersion)};
#endif
}

} // namespace tavren
