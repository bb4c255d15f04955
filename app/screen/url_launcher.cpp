/*
 * Hands the address to the environment's launcher when one is set, otherwise to QDesktopServices.
 */
#include "screen/url_launcher.h"

#include "runtime/app_environment.h"

#include <QDesktopServices>

namespace tavren {

QCoro::Task<bool> launchUrl(QUrl url)
{
    const auto &launcher = AppEnvironment::current().openUrl;
    co_return launcher ? launcher(url) : QDesktopServices::openUrl(url);
}

} // namespace tavren
