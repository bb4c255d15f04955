#include "shell/my_app.h"

#include "platform/desktop.h"
#include "runtime/settings_store.h"
#include "translation/clash_translation.h"

#include <QFont>
#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace tavren {

MyApp &MyApp::instance()
{
    static MyApp *app = new MyApp; // lives until the process ends
    return *app;
}

QLocale MyApp::localeFromSetting(const QString &lan)
{
    if (lan.isEmpty())
        return QLocale::system();
    const QStringList parts = lan.split(u'_');
    const QString language = parts.value(0);
    const QString country = parts.value(1);
    return QLocale(country.isEmpty() ? language : language + u'_' + country);
}

void MyApp::build()
{
    applyLocale(localeFromSetting(SettingsStore::instance().getString(u"lan"_s).value_or(QString())));
    // The light theme's font, for every text of the window.
    if (isDesktop()) {
        QFont font = QGuiApplication::font();
        font.setFamily(fontFamily());
        // One face of the CJK font: bold titles are drawn emboldened from the regular face
        // rather than mapping the bold face's file as well for a few of them.
        font.setStyleName(u"Regular"_s);
        QGuiApplication::setFont(font);
    }
}

void MyApp::applyLocale(const QLocale &locale)
{
    const bool changed = locale != m_locale || !currentLocale();
    m_locale = locale;
    QLocale::setDefault(m_locale);
    setCurrentLocale(m_locale);
    if (changed)
        emit localeChanged();
}

void MyApp::setLanguage(const QString &lan)
{
    if (!kSupportedLocales.contains(lan))
        return;
    SettingsStore::instance().setString(u"lan"_s, lan);
    applyLocale(localeFromSetting(lan));
}

QString MyApp::fontFamily() const
{
    return isDesktop() ? u"nssc"_s : QString();
}

bool MyApp::desktop() const
{
    return isDesktop();
}

} // namespace tavren
