// What a journal may ask to be written back. The journal is a file on disk: anything in it that
// the store's own format could not hold (a newline in a kioslaverc value, a port of 70000, a
// mode no desktop knows) is refused before it reaches the store.
#include "platform/system_proxy_backend.h"

#include <QJsonArray>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// Refuses text over the limit, counted in UTF-16 units, and text with a control character or a
// Unicode line or paragraph separator. Tabs count as control characters; empty text passes.
bool plainText(const QString &text, qsizetype limit = 4096)
{
    if (text.size() > limit)
        return false;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

// The whole text must be a number, so empty text fails, as does "70000" for its range. "0" passes
// only with zeroAllowed, which both callers set because a saved setting may hold no real port.
bool portText(const QString &text, bool zeroAllowed)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    return ok && port <= 65535 && (zeroAllowed ? port >= 0 : port >= 1);
}

// GSettings values as g_variant_print writes them.
bool gnomeValue(const QString &key, const QString &value)
{
    // Neither pattern admits a quote or backslash inside a string, so no escapes need decoding.
    // The list form takes ['localhost', '::1'], [] and @as [].
    static const QRegularExpression quoted(u"^'[^'\\\\]*'$"_s);
    static const QRegularExpression list(u"^(@as )?\\[('[^'\\\\]*'(, '[^'\\\\]*')*)?\\]$"_s);
    if (!plainText(value))
        return false;
    if (key == u"mode"_s)
        return value == u"'none'"_s || value == u"'manual'"_s || value == u"'auto'"_s;
    if (key.endsWith(u"/port"_s))
        return portText(value, true);
    // Two characters are just the quotes, an empty host, which is a valid saved state although
    // proxyHostAcceptable() refuses it. Otherwise the quotes are cut off first: 'abc' has size 5,
    // and mid(1, 3) gives abc.
    if (key.endsWith(u"/host"_s))
        return quoted.match(value).hasMatch() &&
               (value.size() == 2 || proxyHostAcceptable(value.mid(1, value.size() - 2)));
    if (key == u"ignore-hosts"_s)
        return list.match(value).hasMatch();
    return false;
}

// ProxyType may be empty or a single digit, with spaces around it ignored. Other keys need only be
// plain text, which keeps each value on its one line of the file.
bool kdeValue(const QString &key, const QString &value)
{
    if (!plainText(value))
        return false;
    if (key == u"ProxyType"_s) {
        const QString type = value.trimmed();
        return type.isEmpty() || (type.size() == 1 && type.at(0).isDigit());
    }
    return true;
}

// Checks the fields that restore() reads back. A field that is missing or not a string reads as
// empty and passes, and restore() then skips setting the address.
bool macosService(const QJsonObject &kinds)
{
    for (auto kind = kinds.begin(); kind != kinds.end(); ++kind) {
        if (!kind->isObject())
            return false;
        const QJsonObject values = kind->toObject();
        const QString server = values.value(u"Server"_s).toString();
        const QString port = values.value(u"Port"_s).toString();
        const QString enabled = values.value(u"Enabled"_s).toString();
        if ((!server.isEmpty() && !proxyHostAcceptable(server)) || (!port.isEmpty() && !portText(port, true)) ||
            (!enabled.isEmpty() && enabled != u"Yes"_s && enabled != u"No"_s))
            return false;
    }
    return true;
}

// Applies the rules of the backend that wrote the journal; an unknown backend name refuses
// everything. Null is a legal value where a backend saves it for a setting that was not there.
bool savedValue(const QString &backend, const QString &key, const QJsonValue &value)
{
    if (backend == u"gnome"_s)
        return value.isNull() || (value.isString() && gnomeValue(key, value.toString()));
    if (backend == u"kde"_s) {
        if (key == u"fileExisted"_s)
            return value.isBool();
        return value.isNull() || (value.isString() && kdeValue(key, value.toString()));
    }
    if (backend == u"windows"_s) {
        if (key == u"flags"_s) {
            // The four PROXY_TYPE bits add up to 15. 3 passes, 16 is out of range, and 3.5 fails
            // because the cast gives 3. The range is tested first, so the cast only sees values
            // that fit.
            const double flags = value.toDouble(-1);
            return value.isDouble() && flags >= 0 && flags <= 15 && flags == double(qint64(flags));
        }
        return value.isNull() || (value.isString() && plainText(value.toString()));
    }
    if (backend == u"macos"_s)
        return plainText(key, 256) && value.isObject() && macosService(value.toObject());
    return false;
}

} // namespace

// A name must start with a letter, digit or underscore, so it cannot begin with a dash and be
// taken for an option on a command line.
bool proxyHostAcceptable(const QString &host)
{
    static const QRegularExpression name(u"^[A-Za-z0-9_]([A-Za-z0-9._-]{0,252})$"_s);
    if (host.isEmpty() || host.size() > 253)
        return false;
    if (name.match(host).hasMatch())
        return true;
    // An IPv6 address, bare or in brackets (names and IPv4 addresses matched above).
    static const QRegularExpression v6(u"^\\[?[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\\]?$"_s);
    // Brackets must come as a pair: ::1 and [::1] pass, [::1 does not.
    return host.size() <= 47 && v6.match(host).hasMatch() && host.startsWith(u'[') == host.endsWith(u']');
}

// Stricter than the check of saved ports: an endpoint we are to set needs a real port, so 0 is
// refused.
bool proxyEndpointAcceptable(const ProxyEndpoint &endpoint)
{
    return proxyHostAcceptable(endpoint.host) && endpoint.port >= 1 && endpoint.port <= 65535;
}

// Stops at the first refused entry and names its backend and key, cut to 64 characters, but not
// its value. An empty object is accepted.
bool savedSettingsAcceptable(const QString &backend, const QJsonObject &previous, QString *why)
{
    for (auto it = previous.begin(); it != previous.end(); ++it) {
        if (!savedValue(backend, it.key(), *it)) {
            if (why)
                *why = backend + u' ' + it.key().left(64);
            return false;
        }
    }
    return true;
}

} // namespace tavren
