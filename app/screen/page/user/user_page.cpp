/*
 * Builds avatar addresses, opens panel pages and signs the user out. On the desktop a panel page
 * gets the current user's token along with its address; elsewhere a signal leaves the opening to
 * its receiver. Sign-out runs as a detached coroutine, and m_signingOut both blocks a second press
 * and tells QML that it is under way.
 */
#include "screen/page/user/user_page.h"

#include "build_values.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/window_manager.h"
#include "runtime/async.h"
#include "runtime/service_registry.h"
#include "screen/component/plan_card.h"
#include "service/panel/user_service.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace tavren {

QUrl avatarUrl(const QString &base, const QString &email)
{
    if (email.isEmpty())
        return {};
    // A slash in the e-mail is encoded too, so a/b becomes a%2Fb.png and adds no path level.
    return QUrl(base + QString::fromLatin1(QUrl::toPercentEncoding(email)) + u".png"_s);
}

QUrl UserPageActions::avatar(const QString &email) const
{
    return avatarUrl(QString::fromUtf8(build::avatarBase), email);
}

void UserPageActions::launchUrl(const QString &url)
{
    if (url.isEmpty())
        return;
    if (isDesktop()) {
        openPanelWebViewWindow(url, currentUserToken());
        return;
    }
    emit mobilePageRequested(url);
}

void UserPageActions::signOut()
{
    if (m_signingOut)
        return;
    startDetached(_signOut(), "sign out");
}

QCoro::Task<> UserPageActions::_signOut()
{
    QPointer<UserPageActions> self(this);
    m_signingOut = true;
    emit signingOutChanged();
    auto &registry = ServiceRegistry::instance();
    // Without a registered user service the logout is skipped, but the login page still follows.
    if (registry.isRegistered<UserService>()) {
        UserService &users = registry.find<UserService>();
        co_await users.logout(); // always true; its own errors are logged there
    }
    // The object may be destroyed while logout is awaited, so members are touched only after this
    // check.
    if (!self)
        co_return;
    m_signingOut = false;
    emit signingOutChanged();
    if (isDesktop()) {
        startDetached(WindowManager::instance().setMinimumSize(QSize(400, 600)), "minimum size");
        startDetached(WindowManager::instance().setSize(QSize(400, 600)), "size");
    }
    Navigator::instance().replaceAll(u"LoginPage"_s);
}

} // namespace tavren
