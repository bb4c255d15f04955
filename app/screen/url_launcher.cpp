#include "screen/url_launcher.h"

#include <QDesktopServices>

namespace tavren {

namespace {
std::function<bool(const QUrl &)> g_launcher;
}

QCoro::Task<bool> launchUrl(QUrl url)
{
    co_return g_launcher ? g_launcher(url) : QDesktopServices::openUrl(url);
}

void overrideUrlLauncher(std::function<bool(const QUrl &)> launcher)
{
    g_launcher = std::move(launcher);
}

} // namespace tavren
