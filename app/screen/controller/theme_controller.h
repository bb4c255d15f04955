#pragma once

#include "runtime/service_registry.h"

#include <QObject>

namespace tavren {

class ThemeController : public QObject, public ControllerBase {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY themeModeChanged)
    Q_PROPERTY(ThemeMode themeMode READ getThemeMode NOTIFY themeModeChanged)
public:
    enum class ThemeType { light, dark };
    Q_ENUM(ThemeType)
    enum class ThemeMode { system, light, dark };
    Q_ENUM(ThemeMode)

    // The stored choice, false when nothing is stored.
    bool isDark() const;
    ThemeMode getThemeMode() const;
    Q_INVOKABLE void changeTheme(ThemeType kind);

    // Text form of a kind: "ThemeType.light".
    static QString typeName(ThemeType kind);

signals:
    void themeModeChanged();

private:
    std::optional<ThemeMode> m_mode;
};

} // namespace tavren
