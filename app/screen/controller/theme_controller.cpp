#include "screen/controller/theme_controller.h"

#include "runtime/settings_store.h"

#include <QMetaEnum>

using namespace Qt::StringLiterals;

namespace tavren {

bool ThemeController::isDark() const
{
    if (m_mode)
        return *m_mode == ThemeMode::dark;
    return SettingsStore::instance().getBool(u"dark_theme"_s).value_or(false);
}

ThemeController::ThemeMode ThemeController::getThemeMode() const
{
    return isDark() ? ThemeMode::dark : ThemeMode::light;
}

void ThemeController::changeTheme(ThemeType kind)
{
    const bool dark = kind != ThemeType::light;
    m_mode = dark ? ThemeMode::dark : ThemeMode::light;
    emit themeModeChanged();
    SettingsStore::instance().setBool(u"dark_theme"_s, dark);
}

QString ThemeController::typeName(ThemeType kind)
{
    return u"ThemeType."_s + QString::fromLatin1(QMetaEnum::fromType<ThemeType>().valueToKey(int(kind)));
}

} // namespace tavren
