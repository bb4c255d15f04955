/*
 * Loads the core library at run time and wraps its C exports in methods that take and return Qt
 * strings. The constructor tries several paths until one loads; each wrapper then looks up its
 * export by name on first use and calls it with UTF-8 buffers. One process-wide binding is created
 * by loadClashFFI, which also hands the core its callback bridge, and clashFFI gives null until
 * that has succeeded. Load failures and missing exports are reported as NativeLibraryError.
 */
#include "generated_bindings/native_library.h"

#include "clash_exports.h"
#include "generated_bindings/receive_port.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// Directory of the binary holding this code (the app module in a real run, a test program in
// tests), so the core is found next to it whatever the working directory.
QString ownDirectory()
{
#if defined(Q_OS_UNIX)
    Dl_info info{};
    // Looks up the address of this very function, which yields the file of the module it was
    // linked into rather than that of the main program.
    if (dladdr(reinterpret_cast<void *>(&ownDirectory), &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
    return {};
}

// Lists the paths to try, in order. An absolute name is the only candidate. Otherwise the module's
// directory comes first, then its data folder, then the same pair for the executable, keeping just
// files that exist. When module and executable share a directory, the contains check drops the
// repeats.
QStringList candidates(const QString &fileName)
{
    if (QFileInfo(fileName).isAbsolute())
        return {fileName};
    QStringList dirs;
    const QString own = ownDirectory();
    if (!own.isEmpty())
        dirs << own << own + u"/data"_s;
    if (QCoreApplication::instance())
        dirs << QCoreApplication::applicationDirPath() << QCoreApplication::applicationDirPath() + u"/data"_s;
    QStringList out;
    for (const QString &dir : std::as_const(dirs)) {
        const QString path = QDir(dir).filePath(fileName);
        if (QFileInfo::exists(path) && !out.contains(path))
            out << path;
    }
    out << fileName; // the loader's own search last
    return out;
}

// UTF-8 copy that lives until the end of the full expression of the call.
QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// A null pointer becomes a null QString, which isNull() tells apart from an empty text sent by the
// core.
QString copied(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

std::unique_ptr<NativeLibrary> &processBinding()
{
    static std::unique_ptr<NativeLibrary> binding;
    return binding;
}

} // namespace

QString NativeLibrary::defaultFileName()
{
#if defined(Q_OS_WIN)
    return u"libclash.dll"_s;
#elif defined(Q_OS_MACOS) || defined(Q_OS_IOS)
    return u"libclash.dylib"_s;
#else
    return u"libclash.so"_s;
#endif
}

// The first candidate that loads wins. If none does, the error text is that of the last one tried,
// which for a relative name is the loader's own search.
NativeLibrary::NativeLibrary(const QString &fileName)
{
    QString lastError;
    for (const QString &path : candidates(fileName)) {
        m_library.setFileName(path);
        m_library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (m_library.load())
            return;
        lastError = m_library.errorString();
    }
    throw NativeLibraryError((u"cannot load "_s + fileName + u": "_s + lastError).toStdString());
}

NativeLibrary::~NativeLibrary() = default; // stays mapped: the core's threads outlive us

QString NativeLibrary::fileName() const
{
    return m_library.fileName();
}

// Caches found addresses by name, so the library is searched once per export. A missing export
// throws on the call that needs it, not at load time, and is not cached.
void *NativeLibrary::resolve(const char *name)
{
    if (auto found = m_resolved.find(name); found != m_resolved.end())
        return found->second;
    QFunctionPointer address = m_library.resolve(name);
    if (!address)
        throw NativeLibraryError(std::string("core library has no export ") + name + " (" +
                                 m_library.fileName().toStdString() + ")");
    void *resolved = reinterpret_cast<void *>(address);
    m_resolved.emplace(name, resolved);
    return resolved;
}

void NativeLibrary::init_native_api_bridge(void *api)
{
    fn<clash_init_native_api_bridge_fn>("init_native_api_bridge")(api);
}

// Turns the name into the text to look up: TAVREN_EXPORT(clash_get_traffic_fn, get_traffic)
// becomes fn<clash_get_traffic_fn>("get_traffic"). The second argument must therefore be spelled
// exactly as the export.
#define TAVREN_EXPORT(type, name) fn<type>(#name)

long long NativeLibrary::set_home_dir(const QString &dir)
{
    // Kept in a named variable so that the buffer behind data() stays valid throughout the call;
    // the wrappers below do the same.
    QByteArray arg = utf8(dir);
    return TAVREN_EXPORT(clash_set_home_dir_fn, set_home_dir)(arg.data());
}

long long NativeLibrary::clash_init(const QString &dir)
{
    QByteArray arg = utf8(dir);
    return TAVREN_EXPORT(clash_clash_init_fn, clash_init)(arg.data());
}

long long NativeLibrary::set_config(const QString &path)
{
    QByteArray arg = utf8(path);
    return TAVREN_EXPORT(clash_set_config_fn, set_config)(arg.data());
}

long long NativeLibrary::set_ext_controller(unsigned long long port)
{
    return TAVREN_EXPORT(clash_set_ext_controller_fn, set_ext_controller)(port);
}

unsigned char NativeLibrary::parse_options()
{
    return TAVREN_EXPORT(clash_parse_options_fn, parse_options)();
}

long long NativeLibrary::is_config_valid(const QString &path)
{
    QByteArray arg = utf8(path);
    return TAVREN_EXPORT(clash_is_config_valid_fn, is_config_valid)(arg.data());
}

QString NativeLibrary::get_configs()
{
    return copied(TAVREN_EXPORT(clash_get_configs_fn, get_configs)());
}

long NativeLibrary::change_config_field(const QString &json)
{
    QByteArray arg = utf8(json);
    return TAVREN_EXPORT(clash_change_config_field_fn, change_config_field)(arg.data());
}

QString NativeLibrary::get_proxies()
{
    return copied(TAVREN_EXPORT(clash_get_proxies_fn, get_proxies)());
}

long NativeLibrary::change_proxy(const QString &group, const QString &proxy)
{
    QByteArray groupArg = utf8(group);
    QByteArray proxyArg = utf8(proxy);
    return TAVREN_EXPORT(clash_change_proxy_fn, change_proxy)(groupArg.data(), proxyArg.data());
}

QString NativeLibrary::get_traffic()
{
    return copied(TAVREN_EXPORT(clash_get_traffic_fn, get_traffic)());
}

void NativeLibrary::async_test_delay(const QString &name, const QString &url, long timeout, std::int64_t port)
{
    QByteArray nameArg = utf8(name);
    QByteArray urlArg = utf8(url);
    // The port is 64 bits wide here; the core declares a C long.
    TAVREN_EXPORT(clash_async_test_delay_fn, async_test_delay)
    (nameArg.data(), urlArg.data(), timeout, static_cast<long>(port));
}

#undef TAVREN_EXPORT

NativeLibrary *clashFFI()
{
    return processBinding().get();
}

// Only the first successful call loads; later ones return the existing binding and ignore
// `fileName`.
NativeLibrary &loadClashFFI(const QString &fileName)
{
    auto &binding = processBinding();
    if (!binding) {
        auto loaded = std::make_unique<NativeLibrary>(fileName);
        // The bridge is set up before the binding is published, so clashFFI() cannot return one
        // without it. If this throws, `loaded` is destroyed, the binding stays empty and a later
        // call can try again.
        loaded->init_native_api_bridge(ReceivePort::bridgeApi());
        binding = std::move(loaded);
    }
    return *binding;
}

} // namespace tavren
