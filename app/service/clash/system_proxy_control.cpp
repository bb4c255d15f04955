#include "service/clash/system_proxy_control.h"

#include "bean/json_text.h"
#include "platform/system_proxy.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// A missing port prints as "null", so the message tells it apart from a port of 0.
QString portText(const std::optional<qint64> &port)
{
    return port ? QString::number(*port) : u"null"_s;
}

// HTTP may be set when HTTPS (or SOCKS) was refused: the user's own settings come back whole
// rather than leave half of ours on behind a switch that shows off.
QCoro::Task<> takeBackPartlySetProxy()
{
    // A failure here is only logged, so set goes on to switch the flag off and report the first
    // reason.
    try {
        auto clear = SystemProxy::instance().clearProxy();
        co_await std::move(clear);
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"清除部分设置的系统代理失败: "_s + describeException(std::current_exception());
    }
}
} // namespace

SystemProxyControl::SystemProxyControl(bool desktop, bool setsSocksProxy, SettingsStore &settings, QObject *parent)
    : QObject(parent), m_desktop(desktop), m_setsSocksProxy(setsSocksProxy), m_settings(settings)
{
}

QCoro::Task<> SystemProxyControl::set(ClashConfigEntity entity)
{
    const AsyncLock::Guard turn = co_await m_changes.acquire();
    // co_await is not allowed inside a catch handler: the handler only records the failure, and
    // the steps that wait run after it.
    bool failedSet = false;
    QString reason;
    try {
        qCInfo(lcClash).noquote() << u"开始设置系统代理，配置: "_s + toJsonQString(entity.toJson());
        if (m_desktop) {
            // A missing port or one below 1, such as 0, ends the step before this call has asked
            // the facility for anything, so there is nothing to take back.
            if (!entity.mixedPort || *entity.mixedPort < 1) {
                qCCritical(lcClash).noquote()
                    << u"桌面端代理设置失败: mixedPort无效 ("_s + portText(entity.mixedPort) + u")"_s;
                co_await setEnabled(false);
                emit failed(true, u"mixedPort无效 ("_s + portText(entity.mixedPort) + u")"_s);
                co_return;
            }
            const int port = int(*entity.mixedPort);
            auto &facility = SystemProxy::instance();
            // Both requests go out together.
            auto http = facility.setProxy(ProxyKind::http, u"127.0.0.1"_s, port);
            auto https = facility.setProxy(ProxyKind::https, u"127.0.0.1"_s, port);
            co_await std::move(http);
            co_await std::move(https);
            qCInfo(lcClash).noquote() << u"HTTP/HTTPS系统代理设置成功, port: "_s + QString::number(port);
            // A missing or zero SOCKS port is skipped and the set still succeeds. A refused one
            // fails the whole set, and HTTP and HTTPS are cleared again.
            if (m_setsSocksProxy && entity.socksPort && *entity.socksPort > 0) {
                const int socks = int(*entity.socksPort);
                auto socksSet = facility.setProxy(ProxyKind::socks, u"127.0.0.1"_s, socks);
                co_await std::move(socksSet);
                qCInfo(lcClash).noquote() << u"SOCKS系统代理设置成功, port: "_s + QString::number(socks);
            }
            co_await setEnabled(true);
            qCInfo(lcClash).noquote() << u"桌面端系统代理设置完成"_s;
        } else {
            if (!entity.mixedPort || *entity.mixedPort < 1) {
                qCCritical(lcClash).noquote()
                    << u"移动端代理设置失败: mixedPort无效 ("_s + portText(entity.mixedPort) + u")"_s;
                co_await setEnabled(false);
                emit failed(true, u"mixedPort无效 ("_s + portText(entity.mixedPort) + u")"_s);
                co_return;
            }
            auto &channel = ClashPluginChannel::instance();
            QVariantMap arguments{{u"port"_s, int(*entity.mixedPort)}};
            // The port must be accepted before StartProxy is sent: an exception here skips the
            // start and leaves the flag off.
            auto setPort = channel.invokeMethod(u"SetHttpPort"_s, std::move(arguments));
            co_await std::move(setPort);
            qCInfo(lcClash).noquote() << u"移动端HTTP端口设置成功: "_s + QString::number(*entity.mixedPort);
            auto start = channel.invokeMethod(u"StartProxy"_s, QVariantMap());
            co_await std::move(start);
            co_await setEnabled(true);
            qCInfo(lcClash).noquote() << u"移动端代理启动成功"_s;
        }
    } catch (...) {
        reason = describeException(std::current_exception());
        qCCritical(lcClash).noquote() << u"设置系统代理异常: "_s + reason;
        failedSet = true;
    }
    // Runs while the turn is still held, so a waiting clear or set cannot come between the failure
    // and its clean-up.
    if (failedSet && m_desktop)
        co_await takeBackPartlySetProxy();
    if (failedSet) {
        co_await setEnabled(false);
        emit failed(true, reason);
    }
}

QCoro::Task<> SystemProxyControl::clear(bool permanent)
{
    const AsyncLock::Guard turn = co_await m_changes.acquire();
    if (m_desktop) {
        try {
            co_await SystemProxy::instance().clearProxy();
        } catch (...) {
            emit failed(false, describeException(std::current_exception()));
            throw;
        }
        // With permanent false the proxy is gone but "system_proxy" keeps its value, so isStored()
        // can still answer true afterwards. Outside the desktop branch permanent is not looked at.
        if (!permanent)
            co_return;
        co_await setEnabled(false);
        co_return;
    }
    // Not waited for: the switch goes off at once.
    startDetached(
        []() -> QCoro::Task<> {
            // The lambda captures nothing, since its object is gone after this statement while the
            // coroutine may still be waiting.
            auto stop = ClashPluginChannel::instance().invokeMethod(u"StopProxy"_s, QVariantMap());
            co_await std::move(stop);
        }(),
        "StopProxy");
    co_await setEnabled(false);
}

// Takes no turn itself: set and clear call it while holding m_changes, and a second acquire there
// would wait for its own caller forever.
QCoro::Task<> SystemProxyControl::setEnabled(bool value)
{
    qCInfo(lcClash).noquote() << u"更新系统代理状态: "_s + (value ? u"true"_s : u"false"_s);
    if (m_enabled != value) {
        m_enabled = value;
        emit enabledChanged();
    }
    // Written even when the flag did not change: m_enabled starts as false while the store may
    // still hold true from an earlier run, and setEnabled(false) has to overwrite that.
    m_settings.setBool(u"system_proxy"_s, value);
    co_return;
}

QCoro::Task<> SystemProxyControl::settled()
{
    // Turns go in the order asked, so this one comes after every change requested before it, and
    // it is handed on at once.
    const AsyncLock::Guard turn = co_await m_changes.acquire();
}

bool SystemProxyControl::isStored() const
{
    return m_settings.getBool(u"system_proxy"_s).value_or(false);
}

} // namespace tavren
