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
    m_locale = localeFromSetting(SettingsStore::instance().getString(u"lan"_s).value_or(QString()));
    QLocale::setDefault(m_locale);
    setCurrentLocale(m_locale);
    // The light theme's font, for every text of the window.
    if (isDesktop()) {
        QFont font = QGuiApplication::font();
        font.setFamily(fontFamily());
        QGuiApplication::setFont(font);
    }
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
