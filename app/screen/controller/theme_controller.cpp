/*
 * Decides between a light and a dark theme from three sources: the choice made in this process,
 * the stored settings and the desktop's preference. The in-memory choice comes first, and the
 * store is read only while none has been made. Every change ends in themeModeChanged, on which all
 * the properties depend.
 */
#include "screen/controller/theme_controller.h"

#include "platform/color_scheme.h"
#include "runtime/settings_store.h"

#include <QMetaEnum>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// "system" while the theme follows the desktop; absent otherwise ("dark_theme" decides).
const QString kThemeModeKey = u"theme_mode"_s;
const QString kSystem = u"system"_s;
} // namespace

ThemeController::ThemeController()
{
    if (followsDesktop())
        followDesktop();
}

bool ThemeController::followsDesktop() const
{
    if (m_mode)
        return *m_mode == ThemeMode::system;
    return SettingsStore::instance().getString(kThemeModeKey).value_or(QString()) == kSystem;
}

void ThemeController::followDesktop()
{
    DesktopColorScheme &scheme = DesktopColorScheme::instance();
    // Connects once per scheme object, so repeated calls do not stack up handlers; a previous
    // object is disconnected first.
    if (m_followed != &scheme) {
        if (m_followed)
            disconnect(m_followed, nullptr, this, nullptr);
        m_followed = &scheme;
        connect(&scheme, &DesktopColorScheme::schemeChanged, this, [this] {
            // The connection outlives a switch to an explicit theme, so desktop changes are
            // ignored here unless the theme still follows them.
            if (followsDesktop())
                emit themeModeChanged();
        });
    }
    scheme.start();
}

bool ThemeController::isDark() const
{
    if (followsDesktop())
        return m_followed ? m_followed->prefersDark() : DesktopColorScheme::instance().prefersDark();
    if (m_mode)
        return *m_mode == ThemeMode::dark;
    return SettingsStore::instance().getBool(u"dark_theme"_s).value_or(false);
}

ThemeController::ThemeMode ThemeController::getThemeMode() const
{
    // Gives the resolved theme, so `system` is never returned; choice() is what tells that case
    // apart.
    return isDark() ? ThemeMode::dark : ThemeMode::light;
}

void ThemeController::changeTheme(ThemeType kind)
{
    const bool dark = kind != ThemeType::light;
    // Must be read before m_mode is set, because followsDesktop answers from m_mode once it holds
    // a value.
    const bool wasFollowing = followsDesktop();
    m_mode = dark ? ThemeMode::dark : ThemeMode::light;
    emit themeModeChanged();
    // The stored "system" has to go, or the next start would follow the desktop again and ignore
    // "dark_theme".
    if (wasFollowing)
        SettingsStore::instance().remove(kThemeModeKey);
    SettingsStore::instance().setBool(u"dark_theme"_s, dark);
}

QString ThemeController::choice() const
{
    if (followsDesktop())
        return kSystem;
    return isDark() ? u"dark"_s : u"light"_s;
}

void ThemeController::setChoice(const QString &choice)
{
    if (choice == kSystem) {
        // Set before followDesktop and the signal, so that listeners reading the properties
        // already see the new mode. Strings other than the three known choices change nothing.
        m_mode = ThemeMode::system;
        SettingsStore::instance().setString(kThemeModeKey, kSystem);
        followDesktop();
        emit themeModeChanged();
    } else if (choice == u"dark"_s || choice == u"light"_s) {
        changeTheme(choice == u"dark"_s ? ThemeType::dark : ThemeType::light);
    }
}

QString ThemeController::typeName(ThemeType kind)
{
    return u"ThemeType."_s + QString::fromLatin1(QMetaEnum::fromType<ThemeType>().valueToKey(int(kind)));
}

} // namespace tavren
