/*
 * Brings a proxy profile from a subscription, a named file or the cache into a form this client
 * can use, and hands it to the core. A download is written with its port forced, then passes
 * through changeYaml to changeConfig, which rewrites, validates and switches under one lock. File
 * work and parsing run on worker threads, and each coroutine takes a run fence before its first
 * wait and tests it after waiting, because sign-out or destruction may have happened meanwhile.
 * The cached start is separate: it writes the core's own configuration file and skips the control
 * interface.
 */
#include "service/clash/profile_manager.h"

#include "generated_bindings/native_library.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"
#include "service/clash/core_process.h"
#include "service/clash/local_core_access.h"
#include "service/subscription_cache_service.h"
#include "translation/clash_translation.h"

#include <QCoroFuture>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

// Throws when the file cannot be opened, so callers on a worker run it inside guarded, which turns
// the exception into text that the waiting coroutine can throw again.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error((u"cannot read "_s + path + u": "_s + file.errorString()).toStdString());
    return QString::fromUtf8(file.readAll());
}

void writeText(const QString &path, const QString &text)
{
    writePrivateFile(path, text.toUtf8());
}

// Runs file work on a worker thread; the error text, empty on success (exceptions stay on the worker).
QString guarded(const std::function<void()> &work)
{
    // An exception derived from std::exception ends here as its message. The callers treat an
    // empty result as success, so work must throw to report a failure.
    try {
        work();
        return {};
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
}

// The conversion with a hook run once it is known that the text uses rule providers.
QString convertWithHook(const QString &text, QString *error, const std::function<void()> &onRuleProviders)
{
    // Three outcomes leave here: converted text, empty text without an error when there are no
    // rule providers, and empty text with an error when parsing or conversion fails.
    // rewriteProfile keeps the original text in both empty cases.
    try {
        const QByteArray bytes = text.toUtf8();
        YAML::Node root = YAML::Load(std::string(bytes.constData(), size_t(bytes.size())));
        if (!root.IsMap())
            throw std::runtime_error("top level is not a map");
        if (!root["rule-providers"])
            return {};
        // Runs before the rules are checked, so the loading indicator may already be requested
        // when the conversion fails further down. endLoading therefore has to follow a failed
        // conversion too.
        if (onRuleProviders)
            onRuleProviders();
        YAML::Node rules = root["rules"];
        if (!rules || !rules.IsSequence())
            throw std::runtime_error("no rules list");
        // Provider name -> its lines. The client loads no provider lines, so RULE-SET rules vanish.
        const std::map<std::string, std::vector<std::string>> providerLines;
        YAML::Node converted(YAML::NodeType::Sequence);
        for (const auto &rule : rules) {
            if (!rule.IsScalar())
                throw std::runtime_error("a rule that is not text");
            const std::string line = rule.Scalar();
            std::vector<std::string> fields;
            size_t start = 0;
            // Splits at each comma and keeps empty fields: "DOMAIN,a.com,DIRECT" gives three
            // fields, "MATCH," gives "MATCH" and an empty one. Even an empty line yields one
            // field, which is why fields[0] can be read without a size check.
            while (true) {
                const size_t comma = line.find(',', start);
                fields.push_back(
                    line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            if (fields[0] != "RULE-SET") {
                // An ordinary rule is copied unchanged in its old position, since the order of
                // rules decides which one matches first. One with an empty field, such as
                // "DOMAIN,,DIRECT", is left out without failing the conversion.
                bool emptyField = false;
                for (const auto &field : fields)
                    emptyField = emptyField || field.empty();
                if (!emptyField)
                    converted.push_back(line);
                continue;
            }
            // One malformed RULE-SET line abandons the whole conversion, not just that line. The
            // partly filled list is discarded with it.
            if (fields.size() < 3)
                throw std::runtime_error("RULE-SET rule with fewer than three fields: " + line);
            const auto provider = providerLines.find(fields[1]);
            if (provider == providerLines.end())
                continue;
            const std::string &target = fields[2];
            for (const std::string &providerLine : provider->second) {
                std::vector<std::string> parts;
                size_t from = 0;
                while (true) {
                    const size_t comma = providerLine.find(',', from);
                    parts.push_back(providerLine.substr(from, comma == std::string::npos ? std::string::npos
                                                                                         : comma - from));
                    if (comma == std::string::npos)
                        break;
                    from = comma + 1;
                }
                if (!parts[0].empty() && std::isdigit(static_cast<unsigned char>(parts[0][0])))
                    parts.insert(parts.begin(), "IP-CIDR");
                if (parts.back() == "no-resolve")
                    parts.insert(parts.end() - 1, target);
                else
                    parts.push_back(target);
                std::string joined;
                for (size_t i = 0; i < parts.size(); ++i)
                    joined += (i ? "," : "") + parts[i];
                converted.push_back(joined);
            }
        }
        root["rules"] = converted;
        YAML::Emitter out;
        out << root;
        // The emitter records its errors instead of throwing them, so its state is tested before
        // the text is used. Emitting from the node tree also drops the comments and layout of the
        // source text.
        if (!out.good())
            throw std::runtime_error(out.GetLastError());
        return QString::fromUtf8(out.c_str(), qsizetype(out.size()));
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return {};
    }
}

} // namespace

ProfileManager::ProfileManager(CoreProcess &core, SubscriptionCacheService &cache, RunCounter runs, Control control,
                               QObject *parent)
    : QObject(parent), m_core(core), m_cache(cache), m_runs(std::move(runs)), m_controlPort(control.port),
      m_connectTimeout(control.connectTimeout), m_requestTimeout(control.requestTimeout)
{
}

ProfileManager::~ProfileManager() = default;

SettingsStore &ProfileManager::settings() const
{
    return SettingsStore::instance();
}

QString ProfileManager::profilePath() const
{
    return m_core.profilePath(QString::fromLatin1(kProfileName));
}

// The set has no stable order, so the list is sorted on each call to give the screens the same
// sequence every time.
QStringList ProfileManager::profileFileList() const
{
    QStringList list(m_profileFiles.begin(), m_profileFiles.end());
    list.sort();
    return list;
}

// Rebuilds the set from the disk, so files deleted since the last scan drop out. The suffix test
// ignores case, which admits "A.YAML" but not "a.yml", and the signal is sent even when nothing
// changed.
void ProfileManager::scanFiles()
{
    m_profileFiles.clear();
    const QFileInfoList entries = QDir(m_core.directory()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (path.toLower().endsWith(u".yaml"_s)) {
            m_profileFiles.insert(path);
            qCDebug(lcClash).noquote() << u"detected: "_s + path;
        }
    }
    emit profileFilesChanged();
}

// Counts overlapping conversions and signals only when the visible state flips: 0 to 1 signals, 1
// to 2 and back to 1 do not, 1 to 0 does. Each call with true needs one matching call with false.
void ProfileManager::setLoading(bool on)
{
    const bool before = loading();
    m_loading += on ? 1 : -1;
    if (before != loading())
        emit loadingChanged();
}

// Replaces every number after "mixed-port:" and puts the line at the top if the key is absent.
// "mixed-port: 7890" becomes "mixed-port: 7896", and "mode: rule" gains a first line "mixed-port:
// 7896". Applying it twice gives the same text, which matters because a downloaded profile passes
// through it both when stored and when rewritten.
QString ProfileManager::forcePort7896(const QString &text)
{
    static const QRegularExpression port(u"mixed-port:\\s*\\d+"_s);
    QString result = text;
    result.replace(port, u"mixed-port: 7896"_s);
    if (!result.contains(u"mixed-port:"_s))
        result.prepend(u"mixed-port: 7896\n"_s);
    return result;
}

QString ProfileManager::convertConfigText(const QString &text, QString *error)
{
    return convertWithHook(text, error, {});
}

// The flag is shared between the worker and the coroutine that later calls endLoading. It records
// that a "show" was requested, while the counter itself is changed by a queued call in this
// object's own thread, so m_loading needs no lock.
std::function<void()> ProfileManager::loadingHook(std::shared_ptr<std::atomic<bool>> shown)
{
    QPointer<ProfileManager> self(this);
    // Called on the worker as soon as it knows the text needs converting.
    return [self, shown] {
        shown->store(true);
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
                if (self)
                    self->setLoading(true);
            },
            Qt::QueuedConnection);
    };
}

// Does nothing if the hook did not run, as for a profile without rule providers. Lowering the
// counter then would take it below zero and hide the indicator of another conversion.
void ProfileManager::endLoading(const std::shared_ptr<std::atomic<bool>> &shown)
{
    if (!shown->load())
        return;
    // Queued behind the "show", which was posted before the worker finished.
    QPointer<ProfileManager> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->setLoading(false);
        },
        Qt::QueuedConnection);
}

QCoro::Task<QString> ProfileManager::convertConfig(QString text)
{
    const RunFence fence = m_runs.fence();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> hook = loadingHook(shown);
    // The lambda holds its own copies of the text and the hook, so it does not depend on this
    // coroutine's frame while it runs on the worker.
    QFuture<std::pair<QString, QString>> job = QtConcurrent::run([text, hook] {
        QString error;
        QString converted = convertWithHook(text, &error, hook);
        return std::make_pair(converted, error);
    });
    const std::pair<QString, QString> outcome = co_await job;
    // Asks whether the object still exists, not whether the run is current: a run that ended
    // during the conversion must still lower the loading counter. If the object is gone, no member
    // may be touched.
    if (!fence.ownerAlive())
        co_return QString();
    endLoading(shown);
    if (!outcome.second.isEmpty())
        qCDebug(lcClash).noquote() << u"convertConfig error: "_s + outcome.second;
    co_return outcome.first;
}

// Replaces the file with its converted, port-forced and restricted form. A failed conversion is
// only logged and the original text carries on, whereas a failed read or write is thrown to the
// caller.
QCoro::Task<> ProfileManager::rewriteProfile(QString file)
{
    const RunFence fence = m_runs.fence();
    auto shown = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> hook = loadingHook(shown);
    // Reading, converting and writing a large profile all stay off the GUI thread.
    const QByteArray secret = controlSecret();
    QFuture<QString> rewrite = QtConcurrent::run([file, hook, secret] {
        return guarded([&] {
            QString error;
            const QString original = readText(file);
            const QString converted = convertWithHook(original, &error, hook);
            if (!error.isEmpty())
                qCDebug(lcClash).noquote() << u"convertConfig error: "_s + error;
            // One write of the finished text: a reader never meets a half-done profile.
            writeText(file, restrictToLocalUse(forcePort7896(converted.isEmpty() ? original : converted), secret));
        });
    });
    // The worker returns its error as text, and it is thrown again further down, after the
    // indicator has been dealt with. Throwing earlier would leave the loading counter raised.
    const QString rewriteError = co_await rewrite;
    if (!fence.ownerAlive())
        co_return;
    // The indicator goes away even when the run has ended meanwhile.
    endLoading(shown);
    if (!rewriteError.isEmpty())
        throw std::runtime_error(rewriteError.toStdString());
    qCInfo(lcClash).noquote() << u"已强制设置配置文件的 mixed-port 为 7896"_s;
}

// Downloads, stores and switches to the subscription profile, returning true only when the core
// accepted it. Exceptions end here as false, with a message on screen if the run is still current.
QCoro::Task<bool> ProfileManager::addProfileWithCache(QString address, SubscriptionCacheService &cache)
{
    const RunFence fence = m_runs.fence();
    try {
        const QString path = profilePath();
        qCInfo(lcClash).noquote() << u"开始获取订阅配置: "_s + QString::fromLatin1(kProfileName);
        // An answer that arrives after sign-out is neither cached nor used.
        auto fetching = cache.getSubscriptionConfig(address, [fence] { return fence.current(); });
        const SubscriptionResult result = co_await std::move(fetching);
        if (!fence) {
            qCInfo(lcClash).noquote() << u"登录已结束，订阅配置不再使用"_s;
            co_return false;
        }
        // An answer marked as successful but without text counts as a failure too, which keeps an
        // empty file from replacing the stored profile.
        if (!result.isSuccess || !result.content || result.content->isEmpty()) {
            const QString message = result.errorMessage.value_or(QString());
            qCCritical(lcClash).noquote() << u"获取订阅配置失败: "_s + message;
            emit toastRequested(translate(u"获取节点配置失败: "_s) + message);
            co_return false;
        }
        // The rewrite of a large subscription stays off the GUI thread.
        QString content = *result.content;
        // Only the port is forced at this stage. Conversion and the local-use restriction follow
        // in rewriteProfile, which changeYaml reaches through changeConfig.
        QFuture<QString> write = QtConcurrent::run(
            [path, content] { return guarded([&] { writeText(path, forcePort7896(content)); }); });
        const QString writeError = co_await write;
        if (!fence)
            co_return false;
        if (!writeError.isEmpty())
            throw std::runtime_error(writeError.toStdString());
        qCInfo(lcClash).noquote() << u"已强制设置订阅配置的 mixed-port 为 7896"_s;
        if (result.isFromCache) {
            qCInfo(lcClash).noquote()
                << u"使用缓存的订阅配置创建Profile: "_s + QString::fromLatin1(kProfileName);
            emit toastRequested(translate(u"使用缓存配置，节点可能不是最新"_s));
        } else {
            qCInfo(lcClash).noquote()
                << u"使用最新的订阅配置创建Profile: "_s + QString::fromLatin1(kProfileName);
        }
        bool applied = false;
        if (QFileInfo::exists(path))
            applied = co_await changeYaml(path);
        if (!fence)
            co_return false;
        // The address is stored only after the switch succeeded, so a rejected subscription does
        // not replace the address of the last working one.
        if (applied) {
            settings().setString(u"profile_"_s + QString::fromLatin1(kProfileName), address);
            qCInfo(lcClash).noquote() << u"配置文件创建并应用成功"_s;
            co_return true;
        }
        qCCritical(lcClash).noquote() << u"配置文件验证失败"_s;
        co_return false;
    } catch (...) {
        const QString error = describeException(std::current_exception());
        qCCritical(lcClash).noquote() << u"添加Profile异常: "_s + error;
        if (fence)
            emit toastRequested(u"Error: "_s + error);
        co_return false;
    }
}

// Holds back an exception until switched has been sent, so listeners re-read the core's state
// after success, refusal and failure alike. A missing file also gives false and the signal, but an
// ended run sends none.
QCoro::Task<bool> ProfileManager::changeYaml(QString file)
{
    const RunFence fence = m_runs.fence();
    std::exception_ptr failure;
    bool result = false;
    try {
        if (QFileInfo::exists(file))
            result = co_await changeConfig(file);
    } catch (...) {
        failure = std::current_exception();
    }
    if (fence)
        emit switched();
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Resolves the name to a path in the core folder and turns exceptions into false, unlike
// changeYaml, which passes them on.
QCoro::Task<bool> ProfileManager::changeYamlByName(QString name)
{
    try {
        const QString file = m_core.profilePath(name);
        const bool changed = co_await changeYaml(file);
        co_return changed;
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"change yaml error: "_s + describeException(std::current_exception());
        co_return false;
    }
}

// Rewrites, validates and switches in that order, so the core judges exactly the text it will
// later load. The result is true only for status 204, and exceptions go to the caller.
QCoro::Task<bool> ProfileManager::changeConfig(QString file)
{
    const RunFence fence = m_runs.fence();
    // One switch at a time: a refresh's switch and sign-out's switch back never interleave.
    auto acquiring = m_switchLock.acquire();
    // The guard lives until the coroutine ends, by return or by exception, so the lock covers the
    // whole switch. Waiting for it may take as long as another switch, hence the fence test right
    // after it.
    AsyncLock::Guard turn = co_await std::move(acquiring);
    if (!fence)
        co_return false;

    // 1. and 2.
    co_await rewriteProfile(file);
    if (!fence)
        co_return false;

    // 3.
    const QString absolute = QFileInfo(file).absoluteFilePath();
    // The core parses the whole profile to validate it: seconds for a large subscription, so
    // not on the GUI thread.
    NativeLibrary *ffi = &m_core.ffi();
    QElapsedTimer validating;
    validating.start();
    QFuture<long long> validation =
        QtConcurrent::run([ffi, absolute] { return ffi->is_config_valid(absolute); });
    const long long valid = co_await validation;
    const std::chrono::milliseconds parseTime(validating.elapsed());
    if (!fence)
        co_return false;
    // Zero means valid. A rejected profile is deleted, so a later attempt with the same path finds
    // no file and stops in changeYaml.
    if (valid != 0) {
        QFile::remove(file);
        co_return false;
    }

    // 4. and 5.
    QUrl url(u"http://127.0.0.1:%1/configs"_s.arg(m_controlPort));
    QUrlQuery query;
    query.addQueryItem(u"force"_s, u"false"_s);
    url.setQuery(query);
    nlohmann::ordered_json body = {{"path", absolute.toStdString()}};
    HttpResponse response;
    try {
        // A client for this one request: its whole-request limit allows the core a few more of
        // the parses it just took.
        HttpClient control(controlClientOptions(m_connectTimeout, m_requestTimeout + 3 * parseTime));
        auto putting = control.putJson(url, std::move(body));
        response = co_await std::move(putting);
    } catch (const HttpError &error) {
        // A core that takes no connection or never answers: said on screen, not only in the log.
        if (fence && error.kind() != HttpError::Kind::badResponse) {
            qCCritical(lcClash).noquote() << u"控制接口无响应: "_s + error.toString();
            emit toastRequested(translate(u"代理核心没有响应，配置未能切换"_s));
        }
        throw;
    }
    if (!fence)
        co_return false;
    qCDebug(lcClash).noquote() << u"config changed ret: "_s + QString::number(response.status);

    // 6. and 7.
    const QString name = QFileInfo(file).fileName();
    if (m_currentYaml != name) {
        m_currentYaml = name;
        emit currentYamlChanged();
    }
    settings().apply({{u"yaml"_s, QJsonValue(name)}, {u"mixed-port"_s, QJsonValue(7896)}});
    co_return response.status == 204;
}

// Prepares the core's configuration from the cache without waiting for the network. Failures are
// logged and not passed on, so the start can continue with the defaults.
QCoro::Task<> ProfileManager::loadCachedConfigFile()
{
    const RunFence fence = m_runs.fence();
    try {
        const std::optional<QString> content = m_cache.getCachedConfigContent();
        if (!content || content->isEmpty()) {
            qCInfo(lcClash).noquote() << u"没有缓存的配置文件，使用默认配置"_s;
            co_return;
        }
        // Up to 16 MiB rewritten, written and parsed by the core: on the worker that validates
        // profiles, never on the GUI thread. The binding is process-wide and outlives this object.
        const QString path = m_core.configPath();
        const QByteArray secret = controlSecret();
        NativeLibrary *ffi = &m_core.ffi();
        const QString text = *content;
        QFuture<std::pair<QString, bool>> job = QtConcurrent::run([text, path, secret, ffi] {
            bool parsed = false;
            // This path forces the port and restricts the text but does not convert rule
            // providers, so no loading indicator is involved.
            QString error = guarded([&] {
                writePrivateFile(path, restrictToLocalUse(forcePort7896(text), secret).toUtf8());
            });
            // The core is pointed at the file only once the write has succeeded. A parse result
            // other than 0 is reported separately from a write error: it gives a warning, not an
            // exception.
            if (error.isEmpty()) {
                ffi->set_config(path);
                parsed = ffi->parse_options() == 0;
            }
            return std::make_pair(error, parsed);
        });
        const std::pair<QString, bool> outcome = co_await job;
        if (!fence)
            co_return;
        if (!outcome.first.isEmpty())
            throw std::runtime_error(outcome.first.toStdString());
        qCInfo(lcClash).noquote() << u"已强制设置缓存配置的 mixed-port 为 7896"_s;
        if (outcome.second)
            qCInfo(lcClash).noquote() << u"使用缓存的配置文件初始化成功"_s;
        else
            qCWarning(lcClash).noquote() << u"缓存配置文件解析失败，使用默认配置"_s;
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"加载缓存配置文件失败: "_s + describeException(std::current_exception());
    }
}

} // namespace tavren
