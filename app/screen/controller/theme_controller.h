#pragma once

#include "runtime/service_registry.h"

#include <QObject>
#include <QPointer>

namespace tavren {

class DesktopColorScheme;

class ThemeController : public QObject, public ControllerBase {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY themeModeChanged)
    Q_PROPERTY(ThemeMode themeMode READ getThemeMode NOTIFY themeModeChanged)
    // The settings entry's choice: "light", "dark" or "system" (follow the desktop).
    Q_PROPERTY(QString choice READ choice NOTIFY themeModeChanged)
public:
    enum class ThemeType { light, dark };
    Q_ENUM(ThemeType)
    enum class ThemeMode { system, light, dark };
    Q_ENUM(ThemeMode)

    ThemeController();

    // The stored choice, false when nothing is stored; when following the desktop, its preference.
    bool isDark() const;
    ThemeMode getThemeMode() const;
    // An explicit light or dark theme (it ends following the desktop).
    Q_INVOKABLE void changeTheme(ThemeType kind);

    QString choice() const;
    Q_INVOKABLE void setChoice(const QString &choice);
    // Whether the theme follows the desktop ("theme_mode" is "system").
    bool followsDesktop() const;

    // Text form of a kind: "ThemeType.light".
    static QString typeName(ThemeType kind);

signals:
    void themeModeChanged();

private:
    void followDesktop();

    std::optional<ThemeMode> m_mode;
    QPointer<DesktopColorScheme> m_followed;
};

} // namespace tavren
