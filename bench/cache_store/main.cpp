// Caching and reading back a 5 MB subscription text and a 3,000-node proxies document through
// the settings store. Prints the time each operation costs the calling (GUI) thread, the time
// until it is on disk, file rewrites per operation, peak memory, and ratios against plain
// atomic writes and reads of the same bytes measured in this run.

#include "bean/json_text.h"
#include "runtime/settings_store.h"
#include "service/subscription_cache_service.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;
using tavren::SettingsStore;
using tavren::SubscriptionCacheService;

namespace {

// Odd on purpose for the median: of 9 sorted times, index 9 / 2 = 4 is the true middle one.
constexpr int kRuns = 9;

// Returns at least `bytes` bytes of UTF-8. The first loop counts UTF-16 units, and each proxy line
// takes 8 bytes more in UTF-8 than it has units (the flag and the two Chinese characters), so
// stopping at nine tenths leaves room for the rules. The second loop measures real UTF-8 bytes and
// ends the text on a complete line.
QString subscriptionText(qsizetype bytes)
{
    QString text = u"mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies:\n"_s;
    for (int i = 0; text.size() < bytes * 9 / 10; ++i) {
        text +=
            u"  - {name: '🇭🇰 香港 %1', type: ss, server: hk%1.example.com, port: 443, cipher: aes-256-gcm, "
            "password: 'p%1-2f9a0c', udp: true}\n"_s.arg(i, 5, 10, QChar(u'0'));
    }
    text += u"rules:\n"_s;
    for (int i = 0; text.toUtf8().size() < bytes; ++i)
        text += u"  - DOMAIN-SUFFIX,site%1.example,PROXY\n"_s.arg(i);
    return text;
}

// Needs at least one node, because every group takes names.front() as its current choice. Each of
// the four groups repeats the complete name list, so 3000 nodes add 12,000 more name strings to
// the document.
json proxiesDocument(int nodes)
{
    json proxies = json::object();
    std::vector<std::string> names;
    for (int i = 0; i < nodes; ++i) {
        // Starting at 10000 keeps all names five digits wide for up to 90,000 nodes; node 42 is
        // "🇭🇰 香港 10042".
        const std::string name = "🇭🇰 香港 " + std::to_string(10000 + i);
        names.push_back(name);
        json node = json::object();
        node["alive"] = true;
        node["all"] = json::array();
        node["extra"] = json::object();
        node["history"] =
            json::array({{{"time", "2024-05-01T10:00:00.000+08:00"}, {"delay", 120 + i % 300}}});
        node["name"] = name;
        node["tfo"] = false;
        node["type"] = "Shadowsocks";
        node["udp"] = true;
        node["xudp"] = false;
        proxies[name] = std::move(node);
    }
    for (const char *group : {"GLOBAL", "PROXY", "Auto", "Fallback"}) {
        json selector = json::object();
        selector["all"] = names;
        selector["name"] = group;
        selector["now"] = names.front();
        selector["type"] = "Selector";
        proxies[group] = std::move(selector);
    }
    return json{{"proxies", std::move(proxies)}};
}

// Reads the number from a line such as "VmRSS:   12345 kB". The field must include its colon, as
// everything after the prefix is trimmed and cut at the first space. Answers -1 when the file
// cannot be opened or has no such line.
long readStatusKb(const char *field)
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Hands freed heap back to the system and resets the peak-RSS mark, so each phase reports the
// memory it needs itself rather than reusing what an earlier phase left behind.
void resetPeak()
{
    // Trimming comes first because the peak mark restarts from the RSS of that moment; heap still
    // held from an earlier phase would raise the starting point.
    malloc_trim(0);
    QFile clear(u"/proc/self/clear_refs"_s);
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Counts completed rewrites of the settings file (each save ends in one rename onto it).
class RewriteCounter {
public:
    // Watches the directory rather than the file: a rename puts a new inode under the name, and a
    // watch on the old file would not follow. The directory must already exist. Non-blocking mode
    // is what lets take() stop once the queue is empty.
    explicit RewriteCounter(const QString &dir)
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~RewriteCounter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Empties the whole event queue and counts only renames onto `fileName`; everything else read
    // on the way is dropped. A call whose result is ignored therefore resets the counter. Without
    // a valid descriptor the first read fails and the count is 0.
    int take(const QString &fileName)
    {
        int count = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                if ((event->mask & IN_MOVED_TO) && event->len && QString::fromUtf8(event->name) == fileName)
                    ++count;
                // Records vary in length: the fixed header is followed by event->len bytes of name
                // and padding.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int m_fd = -1;
};

struct Figure {
    double medianMs = 0;
    double minMs = 0;
    double rewrites = 0; // file rewrites per run
    long peakKb = 0;     // peak RSS during the runs, above the RSS before them
};

// `settle` runs after each timed run, untimed (the store's flush: the disk work done off the
// calling thread).
Figure measure(RewriteCounter &counter, const QString &fileName, const std::function<void()> &op,
               const std::function<void()> &settle = {})
{
    op(); // warm-up, not counted
    if (settle)
        settle();
    // Discards the events of the warm-up run, so it has to follow that run's settle().
    counter.take(fileName);
    resetPeak();
    const long before = readStatusKb("VmRSS:");
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer clock;
        clock.start();
        op();
        // The clock is read before settle(), which keeps the flush out of the figure. Settling
        // between runs also stops one run's pending disk work from slowing the next.
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (settle)
            settle();
    }
    std::sort(times.begin(), times.end());
    Figure figure;
    figure.medianMs = times[times.size() / 2];
    figure.minMs = times.front();
    // The events of all runs are counted together and divided: 9 renames in 9 runs give 1.00.
    figure.rewrites = double(counter.take(fileName)) / kRuns;
    figure.peakKb = readStatusKb("VmHWM:") - before;
    return figure;
}

// Turns a coroutine into a blocking call by running an event loop until it finishes, so the timed
// lambdas can stay plain functions. Its small cost is part of each figure that uses it.
template <class T> T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(u"tavren.*=false"_s);
    // Declared before the counter and the store, so it is destroyed after them and the directory
    // is removed only once both are gone.
    QTemporaryDir dir;
    const QString fileName = u"settings.json"_s;
    const QString path = dir.path() + u"/"_s + fileName;
    RewriteCounter counter(dir.path());

    const QString subscription = subscriptionText(5 << 20);
    const QByteArray subscriptionUtf8 = subscription.toUtf8();
    const json proxies = proxiesDocument(3000);
    const std::string proxiesText = tavren::toJsonText(proxies);
    const QString url = u"https://sub.example.com/api/v1/client/subscribe?token=0123456789abcdef"_s;

    std::printf("cache_store: subscription %.2f MB, proxies document %.2f MB (3000 nodes), %d runs each\n",
                subscriptionUtf8.size() / 1048576.0, proxiesText.size() / 1048576.0, kRuns);

    // Baseline: one atomic write of the same bytes the store ends up holding, no JSON involved.
    const QString rawPath = dir.path() + u"/raw.bin"_s;
    const QByteArray rawBytes = subscriptionUtf8 + QByteArray::fromStdString(proxiesText);
    const Figure baseline = measure(counter, u"raw.bin"_s, [&] {
        QSaveFile file(rawPath);
        file.open(QIODevice::WriteOnly);
        file.write(rawBytes);
        file.commit();
    });
    // Reads the raw.bin left by the write baseline, so it must run after it. The volatile variable
    // forces the result to be used, which keeps the compiler from dropping the work.
    const Figure baselineRead = measure(counter, u"raw.bin"_s, [&] {
        QFile file(rawPath);
        file.open(QIODevice::ReadOnly);
        volatile qsizetype size = file.readAll().size();
        (void)size;
    });
    const Figure parsePlain = measure(counter, fileName, [&] {
        volatile bool ok = json::parse(proxiesText).is_object();
        (void)ok;
    });
    const Figure parseCapped = measure(counter, fileName, [&] {
        volatile bool ok = tavren::parseJson(proxiesText).has_value();
        (void)ok;
    });

    // What every write cost before the background writer: the small values' file rewritten
    // and synced on the calling thread (measured with the small file as it stands now).
    const QString smallPath = dir.path() + u"/small.bin"_s;

    // Has to outlive the service and the flush lambda, both of which refer to it.
    SettingsStore store;
    store.open(path);
    SubscriptionCacheService service(store);
    const auto flush = [&store] { store.flush(); };

    struct Row {
        const char *name;
        Figure figure;
        // Points at a Figure that is a local of main, not at one inside `rows`, whose elements
        // move when the vector grows.
        const Figure *against;
    };
    std::vector<Row> rows;
    rows.push_back({"baseline: atomic write of the same bytes", baseline, nullptr});
    rows.push_back({"baseline: read of the same bytes", baselineRead, nullptr});

    // This row and the next time the same call. Here the flush is passed as `settle` and stays
    // untimed; in the next it is inside the operation, so the difference is the wait for the disk.
    rows.push_back(
        {"cache subscription (3 keys), caller's cost",
         measure(counter, fileName, [&] { run(service._cacheSubscriptionContent(subscription, url)); }, flush),
         &baseline});
    rows.push_back({"  same, until on disk (flush)",
                    measure(counter, fileName,
                            [&] {
                                run(service._cacheSubscriptionContent(subscription, url));
                                store.flush();
                            }),
                    &baseline});
    // Relies on the rows above having cached the text under this same url; the order of these
    // measurements matters.
    rows.push_back({"read back subscription (_getFromCache)",
                    measure(counter, fileName,
                            [&] {
                                volatile bool ok = service._getFromCache(url).isSuccess;
                                (void)ok;
                            }),
                    &baselineRead});
    rows.push_back({"cache proxies document (2 keys), caller's cost",
                    measure(counter, fileName, [&] { run(service.cacheProxiesData(proxies)); }, flush),
                    &baseline});
    rows.push_back({"read back proxies document (parse + copy)",
                    measure(counter, fileName,
                            [&] {
                                volatile bool ok = run(service.getCachedProxiesData()).has_value();
                                (void)ok;
                            }),
                    &baselineRead});
    // The file is read directly below, bypassing the store, so pending saves must be on disk
    // first.
    store.flush();
    QByteArray smallBytes;
    {
        QFile small(path);
        small.open(QIODevice::ReadOnly);
        smallBytes = small.readAll();
    }
    // Measured only now because its bytes are the settings file with the values cached so far,
    // which makes it a fair yardstick for saves of that file.
    const Figure smallWrite = measure(counter, u"small.bin"_s, [&] {
        QSaveFile file(smallPath);
        file.open(QIODevice::WriteOnly);
        file.write(smallBytes);
        file.commit();
    });
    rows.push_back({"baseline: synchronous save of the small file", smallWrite, nullptr});
    const Figure currentNode = measure(
        counter, fileName, [&] { run(service.cacheCurrentProxy(u"🇭🇰 香港 10042"_s)); }, flush);
    rows.push_back({"cache current node, 5 MB cached: caller's cost", currentNode, &baseline});
    rows.push_back({"  same, until on disk (flush)",
                    measure(counter, fileName,
                            [&] {
                                run(service.cacheCurrentProxy(u"🇭🇰 香港 10043"_s));
                                store.flush();
                            }),
                    &smallWrite});
    // Writes one key 500 times. The rewrites column shows how far the saves were merged: one save
    // per write would print 500.00.
    const Figure burst = measure(
        counter, fileName,
        [&] {
            for (int i = 0; i < 500; ++i)
                store.setInt(u"cached_proxies_update"_s, i);
        },
        flush);
    rows.push_back({"500 writes in a burst: caller's cost", burst, &smallWrite});
    rows.push_back({"  same, until on disk (flush)",
                    measure(counter, fileName,
                            [&] {
                                for (int i = 0; i < 500; ++i)
                                    store.setInt(u"cached_proxies_update"_s, i);
                                store.flush();
                            }),
                    &smallWrite});
    // Makes the file complete before other SettingsStore objects open the same path.
    store.flush();
    rows.push_back({"open the store at start, 5 MB cached",
                    measure(counter, fileName,
                            [&] {
                                // Created and destroyed inside the operation, so each run opens
                                // from disk anew and the time includes the destructor.
                                SettingsStore again;
                                again.open(path);
                            }),
                    &baselineRead});
    rows.push_back({"  open + first read of the subscription",
                    measure(counter, fileName,
                            [&] {
                                SettingsStore again;
                                again.open(path);
                                volatile qsizetype size =
                                    again.getString(u"cached_config_content"_s).value_or(QString()).size();
                                (void)size;
                            }),
                    &baselineRead});
    rows.push_back({"parse proxies JSON, plain nlohmann", parsePlain, nullptr});
    rows.push_back({"parse proxies JSON, depth-capped", parseCapped, &parsePlain});

    qint64 onDisk = 0;
    // The pattern takes in settings.json and its siblings whose names begin with it, but not
    // raw.bin or small.bin.
    for (const QFileInfo &info : QDir(dir.path()).entryInfoList({fileName + u"*"_s}, QDir::Files))
        onDisk += info.size();
    std::printf("small settings file: %.1f KB; with its large-value files: %.2f MB\n\n",
                QFileInfo(path).size() / 1024.0, onDisk / 1048576.0);
    std::printf("%-50s %10s %10s %9s %10s %8s\n", "operation", "median ms", "min ms", "rewrites", "peak +MB",
                "ratio");
    for (const Row &row : rows) {
        char ratio[32] = "-";
        // Rows without a yardstick, or with one whose median is 0, keep the "-" and avoid a
        // division by zero. A median of 12 ms against 8 ms prints "1.50x".
        if (row.against && row.against->medianMs > 0)
            std::snprintf(ratio, sizeof(ratio), "%.2fx", row.figure.medianMs / row.against->medianMs);
        std::printf("%-50s %10.3f %10.3f %9.2f %10.1f %8s\n", row.name, row.figure.medianMs, row.figure.minMs,
                    row.figure.rewrites, row.figure.peakKb / 1024.0, ratio);
    }
    std::printf(
        "\ncaller's cost: time on the calling (GUI) thread; the save itself runs on the store's writer.\n"
        "rewrites: completed saves of the small settings file per operation.\n"
        "ratio: median against the baseline row it relates to (write or read of the same bytes, or the\n"
        "plain parse).\n");
    return 0;
}
