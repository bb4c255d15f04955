#include "login_shell.h"

#include "platform/desktop.h"
#include "runtime/async.h"

#include <QCoreApplication>

using namespace Qt::StringLiterals;

namespace tavren {

LoginShell::LoginShell(QObject *parent) : QObject(parent)
{
    if (!isDesktop())
        return;
    WindowManager::instance().addListener(this);
    Tray::instance().addListener(this);
}

LoginShell::~LoginShell()
{
    if (!isDesktop())
        return;
    WindowManager::instance().removeListener(this);
    Tray::instance().removeListener(this);
}

void LoginShell::onWindowClose()
{
    startDetached(WindowManager::instance().hide(), "hide window");
}

void LoginShell::onTrayIconMouseDown()
{
    startDetached(WindowManager::instance().show(), "show window");
}

void LoginShell::onTrayIconRightMouseDown()
{
    startDetached(Tray::instance().popUpContextMenu(), "tray menu");
}

void LoginShell::onTrayMenuItemClick(const QString &key)
{
    if (key == u"exit"_s)
        QCoreApplication::exit(0);
}

} // namespace tavren
