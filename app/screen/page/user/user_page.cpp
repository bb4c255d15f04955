#include "screen/page/user/user_page.h"

#include "platform/desktop.h"
#include "screen/component/plan_card.h"

using namespace Qt::StringLiterals;

namespace tavren {

QUrl avatarUrl(const QString &base, const QString &email)
{
    if (email.isEmpty())
        return {};
    return QUrl(base + QString::fromLatin1(QUrl::toPercentEncoding(email)) + u".png"_s);
}

QUrl UserPageController::avatar(const QString &email) const
{
    return avatarUrl(QString(), email);
}

void UserPageController::launchUrl(const QString &url)
{
    if (url.isEmpty())
        return;
    if (isDesktop()) {
        openPanelWebViewWindow(url, currentUserToken());
        return;
    }
    emit mobilePageRequested(url);
}

} // namespace tavren
