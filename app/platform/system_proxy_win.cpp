// Windows: the current user's WinINet per-connection options (see system_proxy_wininet.c).
#include "platform/system_proxy_backend.h"

#include "platform/system_proxy_wininet.h"

#include <QJsonValue>

#include <string>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// "http=127.0.0.1:7896;https=127.0.0.1:7896"
std::wstring serverFor(const ProxyEndpoints &endpoints)
{
    // Entries follow the order of endpoints, joined by ';'. tavren_wininet_points_at() takes this
    // same form apart again, so the two must agree on the separators.
    QStringList parts;
    for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it)
        parts << proxyKindName(it.key()) + u'=' + it->host + u':' + QString::number(it->port);
    return parts.join(u';').toStdWString();
}

QJsonValue text(const wchar_t *value)
{
    return value ? QJsonValue(QString::fromWCharArray(value)) : QJsonValue(QJsonValue::Null);
}

// Zero means success in the C functions; anything else is a Windows error code, passed on in the
// message.
void check(unsigned long error, const char *what)
{
    if (error)
        throw SystemProxyError(std::string("WinINet refused to ") + what + " (error " +
                               std::to_string(error) + ")");
}

class WindowsSystemProxy final : public SystemProxyBackend {
public:
    QString name() const override { return u"windows"_s; }

    QJsonObject snapshot() override
    {
        tavren_wininet_settings current;
        check(tavren_wininet_read(&current), "read the proxy settings");
        // JSON numbers are doubles, which hold a 32-bit flag value exactly. The strings are copied
        // into the object here, so current can be freed right after.
        const QJsonObject saved{{u"flags"_s, double(current.flags)},
                                {u"server"_s, text(current.proxy_server)},
                                {u"bypass"_s, text(current.proxy_bypass)},
                                {u"autoconfig"_s, text(current.autoconfig_url)}};
        tavren_wininet_free(&current);
        return saved;
    }

    void apply(const ProxyEndpoints &endpoints) override
    {
        const std::wstring server = serverFor(endpoints);
        check(tavren_wininet_set_proxy(server.c_str()), "set the proxy");
    }

    // A failed read also gives false here instead of an exception.
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        const std::wstring server = serverFor(endpoints);
        return tavren_wininet_points_at(server.c_str()) != 0;
    }

    void restore(const QJsonObject &saved) override
    {
        // Keeps a saved null apart from a saved empty text, though tavren_wininet_write() stores
        // both as empty.
        auto wide = [&saved](const QString &key) {
            const QJsonValue value = saved.value(key);
            return value.isString() ? std::optional<std::wstring>(value.toString().toStdWString())
                                    : std::nullopt;
        };
        // These three own the text that settings points to, so they must live until the write is
        // done. For the same reason settings must not go to tavren_wininet_free(), which would
        // free() memory that did not come from malloc().
        auto server = wide(u"server"_s);
        auto bypass = wide(u"bypass"_s);
        auto autoconfig = wide(u"autoconfig"_s);
        tavren_wininet_settings settings;
        // Without saved flags this falls back to 1, PROXY_TYPE_DIRECT: a direct connection with no
        // proxy.
        settings.flags = static_cast<unsigned long>(saved.value(u"flags"_s).toDouble(1));
        settings.proxy_server = server ? server->data() : nullptr;
        settings.proxy_bypass = bypass ? bypass->data() : nullptr;
        settings.autoconfig_url = autoconfig ? autoconfig->data() : nullptr;
        check(tavren_wininet_write(&settings), "restore the proxy settings");
    }

    // Leaves the stored server, bypass list and autoconfig URL in place; only the flags change.
    void switchOff() override { check(tavren_wininet_switch_off(), "switch the proxy off"); }
};

} // namespace

std::unique_ptr<SystemProxyBackend> makeWindowsSystemProxy(QString *reason)
{
    Q_UNUSED(reason);
    return std::make_unique<WindowsSystemProxy>();
}

} // namespace tavren
