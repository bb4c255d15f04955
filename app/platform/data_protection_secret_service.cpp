// The key lives in the Secret Service (GNOME Keyring, KWallet, KeePassXC...), reached through
// libsecret. No file fallback: a key file next to the settings would protect nothing.
#include <libsecret/secret.h>

#include "platform/data_protection_keystore.h"

namespace tavren::keystore {

namespace {
const SecretSchema *schema()
{
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "org.tavren.pro.ProtectionKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "application";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

constexpr const char *kApplication = "tavren-pro";

std::string takeError(GError *error)
{
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}
} // namespace

Result load()
{
    GError *error = nullptr;
    gchar *secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "application", kApplication, nullptr);
    Result result;
    if (error) {
        result.status = Status::Unavailable;
        result.error = takeError(error);
    } else if (!secret) {
        result.status = Status::Missing;
    } else {
        result.status = Status::Found;
        result.key = secret;
    }
    if (secret)
        secret_password_free(secret); // wipes the copy libsecret kept
    return result;
}

Result store(const std::string &key)
{
    GError *error = nullptr;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tavren Pro settings protection key",
                                   key.c_str(), nullptr, &error, "application", kApplication, nullptr);
    Result result;
    if (!ok || error) {
        result.status = Status::Unavailable;
        result.error = takeError(error);
    } else {
        result.status = Status::Found;
        result.key = key;
    }
    return result;
}

} // namespace tavren::keystore
