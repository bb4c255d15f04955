// GNOME and the desktops that share its settings: GSettings "org.gnome.system.proxy" through GIO.
#include "platform/system_proxy_backend.h"

#include <QJsonValue>

#undef signals // GIO's headers use the word
#include <gio/gio.h>

#include <array>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

constexpr auto kSchema = "org.gnome.system.proxy";

// Every key apply() touches, by child schema ("" is the main one).
struct Key {
    const char *child;
    const char *key;
};
// snapshot() and restore() both walk this table, so a key that apply() starts to write must be
// added here too, or its old value would be neither saved nor put back.
constexpr std::array<Key, 8> kKeys{{{"", "mode"},
                                    {"", "ignore-hosts"},
                                    {"http", "host"},
                                    {"http", "port"},
                                    {"https", "host"},
                                    {"https", "port"},
                                    {"socks", "host"},
                                    {"socks", "port"}}};

const char *childOf(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::http:
        return "http";
    case ProxyKind::https:
        return "https";
    case ProxyKind::socks:
        return "socks";
    }
    return "http";
}

// Builds the name under which a key is saved: {"http", "port"} becomes "http/port" and {"",
// "mode"} becomes plain "mode". restore() looks values up by the same form, and gnomeValue() in
// the journal check tests for it, so the three must change together.
QString journalKey(const Key &key)
{
    return (*key.child ? QString::fromLatin1(key.child) + u'/' : QString()) + QString::fromLatin1(key.key);
}

class GnomeSystemProxy final : public SystemProxyBackend {
public:
    // Expects the schema to be installed, which makeGnomeSystemProxy() checks before it constructs
    // the object. Both calls hand over a reference that the destructor gives back.
    GnomeSystemProxy()
    {
        m_main = g_settings_new(kSchema);
        for (const char *child : {"http", "https", "socks"})
            m_children[child] = g_settings_get_child(m_main, child);
    }
    ~GnomeSystemProxy() override
    {
        for (GSettings *child : m_children)
            g_object_unref(child);
        g_object_unref(m_main);
    }

    QString name() const override { return u"gnome"_s; }

    QJsonObject snapshot() override
    {
        // The user's own value of each key, or null where the key is at its default, so a
        // restore gives back exactly the same state (a reset, not a copy of the default).
        QJsonObject saved;
        for (const Key &key : kKeys) {
            // Unlike a plain read, this returns null instead of the default when the user has set
            // nothing. A value that is returned is ours to unref.
            GVariant *value = g_settings_get_user_value(settings(key.child), key.key);
            if (!value) {
                saved.insert(journalKey(key), QJsonValue::Null);
                continue;
            }
            // FALSE leaves out type annotations: the string manual is saved as 'manual' with its
            // quotes, the port 7896 as 7896. restore() therefore has to take the type from the
            // schema when it parses the text.
            gchar *text = g_variant_print(value, FALSE);
            saved.insert(journalKey(key), QString::fromUtf8(text));
            g_free(text);
            g_variant_unref(value);
        }
        return saved;
    }

    // Queues all writes and applies them at the end, so a refused key leaves the stored settings
    // as they were. Kinds that are not in endpoints keep the host and port they had.
    void apply(const ProxyEndpoints &endpoints) override
    {
        delayAll();
        for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it) {
            GSettings *child = m_children.value(childOf(it.key()));
            check(g_settings_set_string(child, "host", it->host.toUtf8().constData()), "host");
            check(g_settings_set_int(child, "port", it->port), "port");
        }
        // g_settings_set_strv() finds the end of the list by the null entry.
        const char *local[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
        check(g_settings_set_strv(m_main, "ignore-hosts", local), "ignore-hosts");
        // The hosts and ports take effect only while the mode is 'manual'.
        check(g_settings_set_string(m_main, "mode", "manual"), "mode");
        applyAll();
    }

    // True when the mode is manual and each given kind has our host and port. Other kinds and
    // ignore-hosts are not compared, so empty endpoints match any manual setup.
    bool pointsAt(const ProxyEndpoints &endpoints) override
    {
        gchar *mode = g_settings_get_string(m_main, "mode");
        const bool manual = g_strcmp0(mode, "manual") == 0;
        g_free(mode);
        if (!manual)
            return false;
        for (auto it = endpoints.cbegin(); it != endpoints.cend(); ++it) {
            GSettings *child = m_children.value(childOf(it.key()));
            gchar *host = g_settings_get_string(child, "host");
            // The comparison copies the text into a QString, so host can be freed before the
            // result is used.
            const bool same =
                QString::fromUtf8(host) == it->host && g_settings_get_int(child, "port") == it->port;
            g_free(host);
            if (!same)
                return false;
        }
        return true;
    }

    // Queues the whole saved state before applying it, so a value that cannot be parsed or written
    // changes nothing in the store. A key absent from saved is left alone, while a null one is
    // reset to its default.
    void restore(const QJsonObject &saved) override
    {
        delayAll();
        for (const Key &key : kKeys) {
            const QString name = journalKey(key);
            if (!saved.contains(name))
                continue;
            GSettings *target = settings(key.child);
            const QJsonValue value = saved.value(name);
            if (value.isNull()) {
                g_settings_reset(target, key.key);
                continue;
            }
            // The saved text carries no type, and [] alone does not say what it is an array of, so
            // the key's declared type guides the parser. That type belongs to schemaKey, which is
            // why the unref comes after the parse.
            GSettingsSchema *schema = nullptr;
            g_object_get(target, "settings-schema", &schema, nullptr);
            GSettingsSchemaKey *schemaKey = g_settings_schema_get_key(schema, key.key);
            GError *error = nullptr;
            GVariant *parsed =
                g_variant_parse(g_settings_schema_key_get_value_type(schemaKey),
                                value.toString().toUtf8().constData(), nullptr, nullptr, &error);
            g_settings_schema_key_unref(schemaKey);
            g_settings_schema_unref(schema);
            if (!parsed) {
                // The message is copied before g_clear_error() frees it.
                const std::string message = error ? error->message : "unreadable value";
                g_clear_error(&error);
                revertAll();
                throw SystemProxyError("saved proxy setting " + name.toStdString() +
                                       " unreadable: " + message);
            }
            const gboolean written = g_settings_set_value(target, key.key, parsed);
            g_variant_unref(parsed); // parsed values are not floating: ours to release
            check(written, key.key);
        }
        applyAll();
    }

    void switchOff() override
    {
        check(g_settings_set_string(m_main, "mode", "none"), "mode");
        g_settings_sync();
    }

private:
    // The empty child name stands for the main object, as in kKeys.
    GSettings *settings(const char *child) const { return *child ? m_children.value(child) : m_main; }

    // Holds writes back until applyAll() or revertAll(). Each GSettings object has its own queue,
    // so the main one and the children are switched one by one.
    void delayAll()
    {
        g_settings_delay(m_main);
        for (GSettings *child : m_children)
            g_settings_delay(child);
    }
    void applyAll()
    {
        // Children go first: the main object holds the mode, so the hosts and ports are in place
        // by the time the mode turns to 'manual'.
        for (GSettings *child : m_children)
            g_settings_apply(child);
        g_settings_apply(m_main);
        // Written through to the store before we report success (the guardian exits next).
        g_settings_sync();
    }
    void revertAll()
    {
        for (GSettings *child : m_children)
            g_settings_revert(child);
        g_settings_revert(m_main);
    }
    // Drops whatever is still queued before throwing, so a later applyAll() on this object cannot
    // write the leftovers of a failed change.
    void check(gboolean written, const char *what)
    {
        if (!written) {
            revertAll();
            throw SystemProxyError(std::string("GSettings refused to write ") + kSchema + " " + what);
        }
    }

    GSettings *m_main = nullptr;
    // Keyed by the child names used in kKeys and childOf(); each value is a reference we own.
    QHash<QByteArray, GSettings *> m_children;
};

} // namespace

std::unique_ptr<SystemProxyBackend> makeGnomeSystemProxy(QString *reason)
{
    // g_settings_new() aborts the process on a missing schema, so look it up first.
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    // The default source is null when no schemas are installed at all. TRUE also searches the
    // parent sources, where system-wide schemas are found if the user has a schema folder of their
    // own.
    GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (!schema) {
        if (reason)
            *reason =
                u"the desktop's proxy settings (GSettings org.gnome.system.proxy) are not installed, so "
                u"this desktop has no system proxy setting"_s;
        return nullptr;
    }
    // Only the schema's existence mattered; g_settings_new() looks it up again for itself.
    g_settings_schema_unref(schema);
    return std::make_unique<GnomeSystemProxy>();
}

} // namespace tavren
