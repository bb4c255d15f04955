// KDE Plasma 5 and 6: "kioslaverc" in the user's config folder, then the D-Bus signal that makes
// running programs read it again.
#include "platform/system_proxy_backend.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QSaveFile>
#include <QStandardPaths>

#include <array>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

constexpr auto kGroup = "[Proxy Settings]";
// The keys that snapshot() saves and restore() puts back. A key that apply() starts to write
// belongs here as well.
const std::array<QString, 5> kKeys{u"ProxyType"_s, u"httpProxy"_s, u"httpsProxy"_s, u"socksProxy"_s,
                                   u"NoProxyFor"_s};

QString keyOf(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::http:
        return u"httpProxy"_s;
    case ProxyKind::https:
        return u"httpsProxy"_s;
    case ProxyKind::socks:
        return u"socksProxy"_s;
    }
    return {};
}

// KDE writes a proxy as "scheme://host port".
QString kdeForm(ProxyKind kind, const ProxyEndpoint &endpoint)
{
    const QString scheme = kind == ProxyKind::socks ? u"socks"_s : u"http"_s;
    return scheme + u"://"_s + endpoint.host + u' ' + QString::number(endpoint.port);
}

ProxyEndpoint parseKdeForm(QString value)
{
    value = value.trimmed();
    const qsizetype scheme = value.indexOf(u"://"_s);
    if (scheme >= 0)
        value = value.mid(scheme + 3);
    // The space is tried before the colon so that an IPv6 host such as "::1 7896" is not cut at
    // one of its own colons.
    qsizetype split = value.lastIndexOf(u' ');
    if (split < 0)
        split = value.lastIndexOf(u':');
    // Without a port the result has port 0, as it has when the port is not a number.
    if (split < 0)
        return {value, 0};
    return {value.left(split).trimmed(), value.mid(split + 1).trimmed().toInt()};
}

// An XDG_CONFIG_HOME that is set but empty counts as unset. The path is worked out again for each
// operation.
QString configPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + u"/.config"_s;
    return config + u"/kioslaverc"_s;
}

// The file as lines, edited in place: other groups, keys and comments stay as they are.
class KioConfig {
public:
    explicit KioConfig(QString path) : m_path(std::move(path))
    {
        // A missing file is fine and gives no lines. One that exists but cannot be opened must
        // throw, since a later save() would otherwise replace it with little more than our own
        // keys.
        QFile file(m_path);
        if (file.exists() && !file.open(QIODevice::ReadOnly))
            throw SystemProxyError("cannot read " + m_path.toStdString() + ": " +
                                   file.errorString().toStdString());
        m_existed = file.isOpen();
        if (file.isOpen())
            m_lines = QString::fromUtf8(file.readAll()).split(u'\n');
        // Splitting "a\n" gives "a" and an empty item. Dropping that item, and adding the newline
        // again in save(), keeps the file from growing a blank line each time.
        if (!m_lines.isEmpty() && m_lines.constLast().isEmpty())
            m_lines.removeLast();
    }

    // Tells a missing key (nullopt) from an empty one (empty text), which snapshot() relies on.
    // The text after the first '=' comes back untrimmed, so callers trim where spaces matter.
    std::optional<QString> value(const QString &key) const
    {
        const qsizetype line = find(key);
        if (line < 0)
            return std::nullopt;
        return m_lines.at(line).mid(m_lines.at(line).indexOf(u'=') + 1);
    }

    // No value means the line is removed; otherwise the key's line is replaced in place, or a new
    // one is added to the proxy group, which is created at the end of the file if needed.
    void set(const QString &key, const std::optional<QString> &value)
    {
        const qsizetype line = find(key);
        if (!value) {
            if (line >= 0)
                m_lines.removeAt(line);
            return;
        }
        const QString text = key + u'=' + *value;
        if (line >= 0) {
            m_lines[line] = text;
            return;
        }
        qsizetype group = m_lines.indexOf(QLatin1String(kGroup));
        if (group < 0) {
            if (!m_lines.isEmpty() && !m_lines.constLast().isEmpty())
                m_lines.append(QString());
            m_lines.append(QLatin1String(kGroup));
            group = m_lines.size() - 1;
        }
        // Finds the end of the group, then steps back over blank lines. With "[Proxy Settings]",
        // "ProxyType=1", "", "[Other]", end stops at 3 and moves back to 2, so the new line lands
        // right below ProxyType.
        qsizetype end = group + 1;
        while (end < m_lines.size() && !m_lines.at(end).startsWith(u'['))
            ++end;
        while (end > group + 1 && m_lines.at(end - 1).trimmed().isEmpty())
            --end; // before the blank line that ends the group
        m_lines.insert(end, text);
    }

    bool existed() const { return m_existed; }

    // True when nothing but blank lines and an empty proxy group is left (a file we created).
    bool onlyEmptyGroup() const
    {
        for (const QString &line : m_lines) {
            const QString text = line.trimmed();
            if (!text.isEmpty() && text != QLatin1String(kGroup))
                return false;
        }
        return true;
    }

    // A file that is already gone counts as removed.
    void removeFile() const
    {
        if (QFile::exists(m_path) && !QFile::remove(m_path))
            throw SystemProxyError("cannot remove " + m_path.toStdString());
    }

    void save() const
    {
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure
        // leaves the old file whole. commit() also fails if an earlier write did, which is why the
        // result of write() is not looked at.
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly))
            throw SystemProxyError("cannot write " + m_path.toStdString() + ": " +
                                   file.errorString().toStdString());
        file.write((m_lines.join(u'\n') + u'\n').toUtf8());
        if (!file.commit())
            throw SystemProxyError("cannot write " + m_path.toStdString() + ": " +
                                   file.errorString().toStdString());
    }

private:
    // Gives the index of the first line with this key inside the proxy group, or -1. The same key
    // in another group is passed over, since each header line switches inGroup on or off.
    qsizetype find(const QString &key) const
    {
        bool inGroup = false;
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            const QString line = m_lines.at(i).trimmed();
            if (line.startsWith(u'[')) {
                inGroup = line == QLatin1String(kGroup);
                continue;
            }
            if (!inGroup)
                continue;
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0)
                continue;
            QString name = line.left(eq).trimmed();
            // KDE can put flags in brackets after a key, so httpProxy[$e]=... is still found as
            // httpProxy.
            if (const qsizetype flags = name.indexOf(u'['); flags >= 0)
                name = name.left(flags); // "key[$e]"
            if (name == key)
                return i;
        }
        return -1;
    }

    QString m_path;
    // Without line ends and without the empty item after the last newline.
    QStringList m_lines;
    // Whether the file was there when this object read it; saved as fileExisted.
    bool m_existed = false;
};

class KdeSystemProxy final : public SystemProxyBackend {
public:
    QString name() const override { return u"kde"_s; }

    // Saves null for a key that has no line, so restore() removes the line instead of writing an
    // empty value.
    QJsonObject snapshot() override
    {
        const KioConfig config(configPath());
        QJsonObject saved;
        for (const QString &key : kKeys) {
            const auto value = config.value(key);
            saved.insert(key, value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null));
        }
        saved.insert(u"fileExisted"_s, config.existed());
        return saved;
    }

    // Sets only the kinds in endpoints; lines of other kinds stay as they are.
    void apply(const ProxyEndpoints &endpoints) override
    {
        KioConfig config(configPath());
        for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it)
            config.set(keyOf(it.key()), kdeForm(it.key(), *it));
        config.set(u"NoProxyFor"_s, u"localhost,127.0.0.0/8,::1"_s);
        config.set(u"ProxyType"_s, u"1"_s); // manual
        // The file must be saved before the signal goes out, because programs read it as soon as
        // they hear the signal.
        config.save();
        announce();
    }

    // Reads the file anew, so changes made by other programs are seen. Kinds that are not in
    // endpoints and NoProxyFor are not compared.
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        const KioConfig config(configPath());
        if (config.value(u"ProxyType"_s).value_or(QString()).trimmed() != u"1"_s)
            return false;
        for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it) {
            const auto value = config.value(keyOf(it.key()));
            if (!value || !(parseKdeForm(*value) == *it))
                return false;
        }
        return true;
    }

    // Edits the file as it is now, not as it was at the snapshot, so changes to other groups and
    // keys made since then survive.
    void restore(const QJsonObject &saved) override
    {
        KioConfig config(configPath());
        for (const QString &key : kKeys) {
            if (!saved.contains(key))
                continue;
            const QJsonValue value = saved.value(key);
            // Null, like anything else that is not a string, takes the key's line out.
            config.set(key, value.isString() ? std::optional<QString>(value.toString()) : std::nullopt);
        }
        // Both conditions are needed: a file we created may since have gained other settings, and
        // then it must stay. A saved state without fileExisted counts as true, so the file is
        // kept.
        if (!saved.value(u"fileExisted"_s).toBool(true) && config.onlyEmptyGroup())
            config.removeFile(); // there was no file before our first set
        else
            config.save();
        announce();
    }

    // Changes only ProxyType; the proxy addresses stay in the file, unused.
    void switchOff() override
    {
        KioConfig config(configPath());
        config.set(u"ProxyType"_s, u"0"_s);
        config.save();
        announce();
    }

private:
    // Running KDE programs re-read their proxy settings on this signal (Plasma 5 and 6).
    static void announce()
    {
        QDBusMessage message = QDBusMessage::createSignal(u"/KIO/Scheduler"_s, u"org.kde.KIO.Scheduler"_s,
                                                          u"reparseSlaveConfiguration"_s);
        message << QString();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected())
            bus.send(message);
        // Without a session bus nothing runs that could have read the old settings.
    }
};

} // namespace

// Does not return null: no file is touched until a method is called, and problems then surface as
// SystemProxyError.
std::unique_ptr<SystemProxyBackend> makeKdeSystemProxy(QString *reason)
{
    Q_UNUSED(reason);
    return std::make_unique<KdeSystemProxy>();
}

} // namespace tavren
