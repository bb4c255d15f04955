/*
 * Masks remembered secrets in lines that pass through the Qt message handler or consoleLine(), and
 * switches the module loggers on or off together. installLogFilter() puts a category filter and a
 * message handler in front of those installed before, and both pass on to their predecessor.
 * rememberLogSecret() fills the list that maskLogSecrets() reads, under a read-write lock because
 * log lines can come from several threads. Masking works only on lines written after the value was
 * remembered.
 */
#include "runtime/logging.h"
#include "runtime/state_mark.h"

#include <QByteArray>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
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

QReadWriteLock g_secretsLock;
QStringList g_secrets; // longest first, so that a value inside another is masked with it
QtMessageHandler g_nextHandler = nullptr;

void maskingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString masked = maskLogSecrets(message);
    if (g_nextHandler) {
        g_nextHandler(type, context, masked);
        return;
    }
    const QByteArray bytes = masked.toLocal8Bit();
    std::fprintf(stderr, "%s\n", bytes.constData());
}

void installMasking()
{
    const QtMessageHandler previous = qInstallMessageHandler(maskingHandler);
    // On a repeated install the previous handler is this one; keeping it as the next would make
    // maskingHandler() call itself without end.
    if (previous != maskingHandler)
        g_nextHandler = previous;
}

void filter(QLoggingCategory *category)
{
    // The earlier filter runs first, so the setting below has the last word for the "tavren."
    // categories and the others stay as it left them.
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
    // Set before the filter goes in, since installFilter() runs it at once over the categories
    // that already exist.
    g_development = development;
    QLoggingCategory::CategoryFilter installed = QLoggingCategory::installFilter(filter);
    if (installed != filter)
        g_previous = installed;
    installMasking();
}

void rememberLogSecret(const QString &value)
{
    if (value.size() < 6)
        return;
    QStringList forms{value};
    // An address shows the value percent-encoded: "a b+cd" appears there as "a%20b%2Bcd", so both
    // forms are masked.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (encoded != value)
        forms.append(encoded);
    QWriteLocker lock(&g_secretsLock);
    for (const QString &form : forms) {
        if (!g_secrets.contains(form))
            g_secrets.append(form);
    }
    std::stable_sort(g_secrets.begin(), g_secrets.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

QString maskLogSecrets(QString text)
{
    QReadLocker lock(&g_secretsLock);
    for (const QString &secret : std::as_const(g_secrets))
        text.replace(secret, QStringLiteral("***"));
    return text;
}

void consoleLine(const QString &line)
{
    const QByteArray bytes = maskLogSecrets(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void markState(const QString &line)
{
    // Looked up once, at the first call; a variable set to an empty value counts as set.
    static const bool wanted = qEnvironmentVariableIsSet("TAVREN_MARK_STATES");
    if (wanted)
        consoleLine(line);
}

} // namespace tavren
