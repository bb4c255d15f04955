// The key lives in the Secret Service (GNOME Keyring, KWallet, KeePassXC...), reached through
// libsecret. No file fallback: a key file next to the settings would protect nothing.
#include <libsecret/secret.h>

#include "platform/data_protection_keystore.h"

namespace tavren::keystore {

namespace {
// Built once and kept until the process ends, because the asynchronous calls use the pointer from
// the key store's thread. Zero initialization leaves the next attribute name null, which ends the
// list.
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

// Lookups and stores must pass the same value, or a stored key is not found again.
constexpr const char *kApplication = "tavren-pro";

// Takes ownership of the error: the message is copied into the string before the error is freed. A
// null error is accepted and gives "unknown error".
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
    // A null secret is ambiguous by itself: with an error set the service failed, without one it
    // simply holds no match. That is why the error is tested first. The trailing nullptr ends the
    // attribute list.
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
    // An item with the same attributes in the collection is updated, so storing again replaces the
    // key instead of adding a second one.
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

// ---- asynchronous requests ----------------------------------------------------------------
// libsecret's asynchronous calls, made from one thread of our own that runs a GLib main loop on
// a private context: the answers arrive there whatever event loop the application runs, and a
// key store that never answers is given up after the limit instead of holding anyone.

#include <memory>
#include <mutex>
#include <thread>

namespace tavren::keystore {

namespace {
// The first call creates the context and starts its thread; later calls return the same context. A
// source attached before the loop begins to run is not lost, since it waits in the context.
GMainContext *keystoreContext()
{
    static GMainContext *context = [] {
        GMainContext *created = g_main_context_new();
        // Lives until the process ends; nothing waits for it at exit.
        std::thread([created] {
            // GLib's asynchronous calls deliver their callbacks to the thread-default context of
            // the thread that starts them. Without this push, the answers would go to the default
            // context, which this loop does not run.
            g_main_context_push_thread_default(created);
            GMainLoop *loop = g_main_loop_new(created, FALSE);
            g_main_loop_run(loop);
        }).detach();
        return created;
    }();
    return context;
}

// One pending call. start() gives up ownership, the raw pointer travels through GLib as user data,
// and lookedUp() or stored() takes it back and deletes it. From begin() onwards it is touched only
// on the key store's thread, so it needs no lock.
struct Request {
    bool store = false;
    std::string key;
    std::chrono::milliseconds limit{0};
    Done done;
    GCancellable *cancellable = nullptr;
    GSource *timeout = nullptr;
    bool timedOut = false;

    ~Request()
    {
        // Destroying the source detaches it from the context, so timedOut() cannot run on a
        // deleted request when the answer came first. The unref then drops the reference that
        // g_timeout_source_new() returned.
        if (timeout) {
            g_source_destroy(timeout);
            g_source_unref(timeout);
        }
        if (cancellable)
            g_object_unref(cancellable);
    }

    void finish(Result result)
    {
        // A cancelled call ends with an error of its own, which is replaced here by the real
        // cause. A limit of 3000 gives "did not answer within 3000 ms".
        if (timedOut) {
            result.status = Status::Unavailable;
            result.error = "the key store did not answer within " + std::to_string(limit.count()) + " ms";
        }
        // Runs on the key store's thread, so a slow callback holds up the other requests and their
        // timeouts.
        done(std::move(result));
    }
};

// Completes a lookup, after an answer as well as after a cancellation. Result starts as
// Unavailable, so the error branch only has to add the text.
void lookedUp(GObject *, GAsyncResult *asyncResult, gpointer data)
{
    std::unique_ptr<Request> request(static_cast<Request *>(data));
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_finish(asyncResult, &error);
    Result result;
    if (error) {
        result.error = takeError(error);
    } else if (!secret) {
        result.status = Status::Missing;
    } else {
        result.status = Status::Found;
        result.key = secret;
    }
    // The string above holds its own copy, so libsecret's buffer can be wiped and freed now.
    if (secret)
        secret_password_free(secret);
    request->finish(std::move(result));
}

// Completes a store in the same way as lookedUp(). The key handed back is the request's own copy,
// as the service returns only success or failure.
void stored(GObject *, GAsyncResult *asyncResult, gpointer data)
{
    std::unique_ptr<Request> request(static_cast<Request *>(data));
    GError *error = nullptr;
    const gboolean ok = secret_password_store_finish(asyncResult, &error);
    Result result;
    if (!ok || error) {
        result.error = takeError(error);
    } else {
        result.status = Status::Found;
        result.key = request->key;
    }
    request->finish(std::move(result));
}

// Marks the request before cancelling, so that finish() reports the timeout. It must not delete
// the request, because the cancelled call still delivers its callback, which does that.
gboolean timedOut(gpointer data)
{
    auto *request = static_cast<Request *>(data);
    request->timedOut = true;
    g_cancellable_cancel(request->cancellable); // the call then completes at once, cancelled
    return G_SOURCE_REMOVE;
}

// Runs on the key store's thread, so the libsecret call started here answers on that thread's
// context. Returning G_SOURCE_REMOVE keeps it from running twice for one request.
gboolean begin(gpointer data)
{
    auto *request = static_cast<Request *>(data);
    request->cancellable = g_cancellable_new();
    request->timeout = g_timeout_source_new(guint(request->limit.count()));
    g_source_set_callback(request->timeout, timedOut, request, nullptr);
    g_source_attach(request->timeout, keystoreContext());
    // Both calls take the raw request as user data, and their callback becomes its owner. The
    // request outlives the call, so the key and the cancellable stay valid throughout.
    if (request->store)
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, "Tavren Pro settings protection key",
                              request->key.c_str(), request->cancellable, stored, request, "application",
                              kApplication, nullptr);
    else
        secret_password_lookup(schema(), request->cancellable, lookedUp, request, "application", kApplication,
                               nullptr);
    return G_SOURCE_REMOVE;
}

void start(std::unique_ptr<Request> request)
{
    // Called from another thread, this queues begin() on the key store's loop and returns without
    // waiting for the answer.
    g_main_context_invoke(keystoreContext(), begin, request.release());
}
} // namespace

void loadAsync(std::chrono::milliseconds limit, Done done)
{
    auto request = std::make_unique<Request>();
    request->limit = limit;
    request->done = std::move(done);
    start(std::move(request));
}

void storeAsync(const std::string &key, std::chrono::milliseconds limit, Done done)
{
    auto request = std::make_unique<Request>();
    request->store = true;
    // Copied because the caller's string may be gone by the time begin() runs.
    request->key = key;
    request->limit = limit;
    request->done = std::move(done);
    start(std::move(request));
}

} // namespace tavren::keystore
