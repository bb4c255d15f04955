#pragma once

#include <QLocale>
#include <QObject>

namespace tavren {

// The application root's choices: language, themes and theme mode. The language is read from
// "lan" when the root is built and changes at once through setLanguage (the settings entry).
class MyApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString localeName READ localeName NOTIFY localeChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(bool desktop READ desktop CONSTANT)
public:
    static MyApp &instance();

    // Reads "lan" (or takes the system locale) and makes it the translation locale.
    void build();

    QString title() const { return QStringLiteral("Tavren Pro"); }
    QString localeName() const { return m_locale.name(); }
    QLocale locale() const { return m_locale; }
    // The light theme's font on the desktop; the toolkit's default elsewhere.
    QString fontFamily() const;
    bool desktop() const;

    static inline const QStringList kSupportedLocales = {QStringLiteral("zh_CN"), QStringLiteral("en_US")};

    // "zh_CN" -> language zh, country CN; empty -> the system's locale.
    static QLocale localeFromSetting(const QString &lan);

    // Writes "lan" and switches the texts of every screen (and the tray) without a restart.
    Q_INVOKABLE void setLanguage(const QString &lan);

signals:
    void localeChanged();

private:
    void applyLocale(const QLocale &locale);

    QLocale m_locale;
};

} // namespace tavren
