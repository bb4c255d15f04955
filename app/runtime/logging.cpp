#include "runtime/logging.h"

#include <QString>

#include <cstdio>

Q_LOGGING_CATEGORY(lcConstant, "tavren.constant")
Q_LOGGING_CATEGORY(lcClash, "tavren.clash")
Q_LOGGING_CATEGORY(lcConnect, "tavren.connect")
Q_LOGGING_CATEGORY(lcCache, "tavren.cache")
Q_LOGGING_CATEGORY(lcProxyPage, "tavren.proxypage")
Q_LOGGING_CATEGORY(lcPanelProxy, "tavren.panelproxy")
Q_LOGGING_CATEGORY(lcUserService, "tavren.userservice")
Q_LOGGING_CATEGORY(lcLogin, "tavren.login")
Q_LOGGING_CATEGORY(lcRuntime, "tavren.runtime")

namespace tavren {

namespace {
bool g_development = kDevelopmentBuild;
QLoggingCategory::CategoryFilter g_previous = nullptr;

void filter(QLoggingCategory *category)
{
    if (g_previous)
        g_previous(category);
    if (qstrncmp(category->categoryName(), "tavren.", 7) == 0) {
        for (auto type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            category->setEnabled(type, g_development);
    }
}
} // namespace

void installLogFilter(bool development)
{
    g_development = development;
    QLoggingCategory::CategoryFilter installed = QLoggingCategory::installFilter(filter);
    if (installed != filter)
        g_previous = installed;
}

void consoleLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace tavren
