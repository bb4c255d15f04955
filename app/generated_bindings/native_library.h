#pragma once

#include <QByteArray>
#include <QLibrary>
#include <QString>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tavren {

// A failure to load the core library or to find one of its exports.
class NativeLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The proxy core library, loaded by file name ("libclash.so", ".dylib", ".dll"). Each export is
// resolved at its first call, so a missing export fails that call, not the load. Strings go in as
// UTF-8 copies that stay alive for the call; strings coming back are copied at once (the core
// owns them). All calls are made on the GUI thread.
class NativeLibrary {
public:
    // Platform file name of the core library.
    static QString defaultFileName();

    // Loads by file name: next to this module in "data/" (its run path), then the loader's search.
    // Throws NativeLibraryError when the library cannot be opened.
    explicit NativeLibrary(const QString &fileName = defaultFileName());
    ~NativeLibrary();
    NativeLibrary(const NativeLibrary &) = delete;
    NativeLibrary &operator=(const NativeLibrary &) = delete;

    QString fileName() const;

    void init_native_api_bridge(void *api);
    long long set_home_dir(const QString &dir);
    long long clash_init(const QString &dir);
    long long set_config(const QString &path);
    long long set_ext_controller(unsigned long long port);
    unsigned char parse_options();
    long long is_config_valid(const QString &path);
    QString get_configs();
    long change_config_field(const QString &json);
    QString get_proxies();
    long change_proxy(const QString &group, const QString &proxy);
    QString get_traffic();
    void async_test_delay(const QString &name, const QString &url, long timeout, std::int64_t port);

private:
    void *resolve(const char *name);
    template <class Fn> Fn fn(const char *name) { return reinterpret_cast<Fn>(resolve(name)); }

    QLibrary m_library;
    // Exports found so far; a failed look-up is tried again at the next call.
    std::unordered_map<std::string, void *> m_resolved;
};

// The process-wide binding (`clashFFI`); null until the core service loads it.
NativeLibrary *clashFFI();
// Loads the library once per process (later calls return the same binding) and hands the core
// the receive ports' messaging table. Throws NativeLibraryError.
NativeLibrary &loadClashFFI(const QString &fileName = NativeLibrary::defaultFileName());

} // namespace tavren
