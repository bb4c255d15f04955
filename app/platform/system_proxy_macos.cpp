// macOS: "networksetup" for every enabled network service (compiled only on macOS).
#include "platform/system_proxy_backend.h"
#include "runtime/child_process.h"

#include <QJsonArray>
#include <QProcess>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// A full path, so the PATH of the environment has no say in which program runs.
constexpr auto kTool = "/usr/sbin/networksetup";

// Runs the tool to its end, blocking for up to 15 seconds, and returns its output. Arguments are
// passed as a list without a shell, so a service name with spaces stays one argument.
QString run(const QStringList &arguments)
{
    QProcess process;
    passOnlyStandardStreams(process);
    process.start(QLatin1String(kTool), arguments);
    // A tool that could not be started fails here too, as waitForFinished() returns false for it.
    // After a timeout, the destructor of process kills the tool while the exception leaves this
    // function.
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw SystemProxyError("networksetup " + arguments.join(u' ').toStdString() + " failed: " +
                               QString::fromUtf8(process.readAllStandardError()).trimmed().toStdString());
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The get/set verbs per kind.
struct Verbs {
    const char *get;
    const char *set;
    const char *state;
};
Verbs verbsOf(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::http:
        return {"-getwebproxy", "-setwebproxy", "-setwebproxystate"};
    case ProxyKind::https:
        return {"-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"};
    case ProxyKind::socks:
        return {"-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"};
    }
    return {};
}

// "Enabled: Yes\nServer: 127.0.0.1\nPort: 7896\n..."
QJsonObject readProxy(const QString &service, ProxyKind kind)
{
    QJsonObject values;
    const QStringList lines = run({QLatin1String(verbsOf(kind).get), service}).split(u'\n');
    for (const QString &line : lines) {
        // Cuts at the first colon only, so "Server: ::1" gives "Server" and "::1". Lines without a
        // colon are skipped, and values stay text, the port included.
        const qsizetype colon = line.indexOf(u':');
        if (colon > 0)
            values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    return values;
}

// Asks the tool afresh on each call, so a service the user has just added or disabled is taken
// into account.
QStringList enabledServices()
{
    QStringList services;
    const QStringList lines = run({u"-listallnetworkservices"_s}).split(u'\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line is a note
        const QString line = lines.at(i).trimmed();
        if (!line.isEmpty() && !line.startsWith(u'*')) // "*" marks a disabled service
            services << line;
    }
    return services;
}

class MacosSystemProxy final : public SystemProxyBackend {
public:
    QString name() const override { return u"macos"_s; }

    // Saves one object per enabled service, holding one object per kind with the tool's fields as
    // text. The service names are the keys that restore() hands back to the tool.
    QJsonObject snapshot() override
    {
        QJsonObject saved;
        for (const QString &service : enabledServices()) {
            QJsonObject kinds;
            for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks})
                kinds.insert(proxyKindName(kind), readProxy(service, kind));
            saved.insert(service, kinds);
        }
        return saved;
    }

    // Each tool call takes effect at once, so a throw midway leaves the earlier calls in force.
    void apply(const ProxyEndpoints &endpoints) override
    {
        for (const QString &service : enabledServices()) {
            for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it) {
                // The address is set before the explicit switch to on.
                run({QLatin1String(verbsOf(it.key()).set), service, it->host, QString::number(it->port)});
                run({QLatin1String(verbsOf(it.key()).state), service, u"on"_s});
            }
        }
    }

    // One service that differs is enough for false. With no enabled services or no endpoints there
    // is nothing to compare, and the answer is true.
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        for (const QString &service : enabledServices()) {
            for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it) {
                const QJsonObject current = readProxy(service, it.key());
                // The tool's port is text, and toInt() turns a missing or unreadable one into 0,
                // which matches no real port.
                if (current.value(u"Enabled"_s).toString() != u"Yes"_s ||
                    current.value(u"Server"_s).toString() != it->host ||
                    current.value(u"Port"_s).toString().toInt() != it->port)
                    return false;
            }
        }
        return true;
    }

    // Goes by the services in saved, not by those enabled now, so a service that first appeared
    // after the snapshot is left alone.
    void restore(const QJsonObject &saved) override
    {
        for (auto service = saved.begin(); service != saved.end(); ++service) {
            const QJsonObject kinds = service->toObject();
            for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks}) {
                const QJsonObject values = kinds.value(proxyKindName(kind)).toObject();
                if (values.isEmpty())
                    continue;
                const QString server = values.value(u"Server"_s).toString();
                const QString port = values.value(u"Port"_s).toString();
                // The set verb needs both a server and a port. Where none was configured, only the
                // state is put back.
                if (!server.isEmpty() && port.toInt() > 0)
                    run({QLatin1String(verbsOf(kind).set), service.key(), server, port});
                // The state has to come after the address, because the set verb turns the proxy on
                // by itself: a proxy saved as "No" would otherwise end up on.
                const bool on = values.value(u"Enabled"_s).toString() == u"Yes"_s;
                run({QLatin1String(verbsOf(kind).state), service.key(), on ? u"on"_s : u"off"_s});
            }
        }
    }

    // Switches off all three kinds on each enabled service, whoever set them. The addresses stay
    // stored.
    void switchOff() override
    {
        for (const QString &service : enabledServices()) {
            for (ProxyKind kind : {ProxyKind::http, ProxyKind::https, ProxyKind::socks})
                run({QLatin1String(verbsOf(kind).state), service, u"off"_s});
        }
    }
};

} // namespace

std::unique_ptr<SystemProxyBackend> makeMacosSystemProxy(QString *reason)
{
    Q_UNUSED(reason);
    return std::make_unique<MacosSystemProxy>();
}

} // namespace tavren
