// Groups that choose by themselves, against three loopback nodes whose answers take different
// times: url-test takes the fastest (within its tolerance keeps the current one), fallback the
// first that passed its last test, load-balance keeps a destination on one member or takes turns.
// The nodes never dial out: every destination here is a name only they see.
#include "support/core_test_support.h"
#include "support/delayed_proxy.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

using namespace coretest;

namespace {

constexpr const char *kHealth = "health.test:80";
const std::array<std::string, 3> kNames = {"A", "B", "C"};

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

class CoreGroupsTest : public QObject {
    Q_OBJECT

private:
    CoreApi &core() { return CoreApi::get(); }

    // A configuration with the three nodes and one group over them that takes every connection.
    // Each call names its group anew, so nothing carries over from an earlier case.
    std::string load(const std::string &type, const std::string &options, int interval = 1)
    {
        m_group = "G" + std::to_string(++m_files);
        std::string text = "mixed-port: " + std::to_string(m_mixed) + "\nmode: rule\nlog-level: error\nproxies:\n";
        for (size_t i = 0; i < m_nodes.size(); ++i)
            text += "  - {name: " + kNames[i] + ", type: http, server: 127.0.0.1, port: " +
                    std::to_string(m_ports[i]) + "}\n";
        text += "proxy-groups:\n  - {name: " + m_group + ", type: " + type +
                ", proxies: [A, B, C], url: \"http://health.test/generate_204\", interval: " +
                std::to_string(interval) +
                (options.empty() ? "" : ", " + options) + "}\nrules:\n  - MATCH," + m_group + "\n";
        if (!core().load(m_home.write("g" + std::to_string(m_files) + ".yaml", text)))
            return {};
        return m_group;
    }

    std::string now() const
    {
        const auto json = nlohmann::json::parse(CoreApi::get().proxies(), nullptr, false);
        if (json.is_discarded() || !json["proxies"].contains(m_group))
            return "(missing)";
        return json["proxies"][m_group]["now"].get<std::string>();
    }

    std::array<int, 3> healthCounts() const
    {
        std::array<int, 3> counts{};
        for (size_t i = 0; i < m_nodes.size(); ++i)
            counts[i] = m_nodes[i].countOf(kHealth);
        return counts;
    }

    // Waits until every running node has seen two more test rounds than `before`: the second
    // one starts only after the first has finished and settled the group's choice.
    bool waitForRound(const std::array<int, 3> &before)
    {
        return waitUntil(
            [&] {
                const auto counts = healthCounts();
                for (size_t i = 0; i < m_nodes.size(); ++i) {
                    if (m_running[i] && counts[i] < before[i] + 2)
                        return false;
                }
                return true;
            },
            20000);
    }

    void setNodes(const QList<int> &delays)
    {
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            const int delay = delays.at(qsizetype(i));
            if (delay < 0) {
                m_nodes[i].stop();
                m_running[i] = false;
            } else {
                m_nodes[i].setDelayMs(delay);
                m_running[i] = m_nodes[i].start(m_ports[i]);
            }
        }
    }

    // Which node carries a tunnel to `destination` opened through the core now ("" when none).
    std::string carrierOf(const std::string &destination)
    {
        std::array<int, 3> before{};
        for (size_t i = 0; i < m_nodes.size(); ++i)
            before[i] = m_nodes[i].countOf(destination);
        Socket s;
        if (!s.connect(m_mixed) || httpConnect(s, destination).rfind("HTTP/1.1 200", 0) != 0)
            return "no tunnel";
        if (!s.send("payload") || s.recvExactly(7, 5000) != "payload")
            return "no echo";
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            if (m_nodes[i].countOf(destination) > before[i])
                return kNames[i];
        }
        return {};
    }

    TempDir m_home;
    std::array<DelayedProxy, 3> m_nodes;
    std::array<int, 3> m_ports{};
    std::array<bool, 3> m_running{};
    int m_mixed = 0;
    int m_files = 0;
    std::string m_group;

private slots:
    void initTestCase()
    {
        QVERIFY2(core().handle, core().error.c_str());
        QCOMPARE(core().clash_init(const_cast<char *>(m_home.path().c_str())), 0LL);
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            QVERIFY(m_nodes[i].start());
            m_ports[i] = m_nodes[i].port();
            m_running[i] = true;
        }
        m_mixed = freePort();
    }

    void init() { setNodes({0, 0, 0}); }

    void urlTest_data()
    {
        QTest::addColumn<QList<int>>("delays");      // ms per node, -1 stopped
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<QString>("first");          // the choice after the first test
        QTest::addColumn<QList<int>>("laterDelays"); // then the nodes change
        QTest::addColumn<QString>("later");
        QTest::newRow("fastest of three") << QList<int>{300, 20, 150} << 0 << "B" << QList<int>{300, 20, 150} << "B";
        QTest::newRow("tolerance keeps the current one")
            << QList<int>{20, 300, 300} << 400 << "A" << QList<int>{150, 20, 300} << "A";
        QTest::newRow("without tolerance the faster one wins")
            << QList<int>{20, 300, 300} << 0 << "A" << QList<int>{150, 20, 300} << "B";
        QTest::newRow("a failing current one goes, tolerance or not")
            << QList<int>{20, 300, 300} << 1000 << "A" << QList<int>{-1, 300, 20} << "C";
        QTest::newRow("nothing answers: the first until one does")
            << QList<int>{-1, -1, -1} << 0 << "A" << QList<int>{-1, 200, 20} << "C";
    }

    void urlTest()
    {
        QFETCH(QList<int>, delays);
        QFETCH(int, tolerance);
        QFETCH(QString, first);
        QFETCH(QList<int>, laterDelays);
        QFETCH(QString, later);
        setNodes(delays);
        auto before = healthCounts();
        QVERIFY(!load("url-test", "tolerance: " + std::to_string(tolerance) + ", lazy: false").empty());
        QVERIFY(waitForRound(before));
        QCOMPARE(q(now()), first);
        if (m_running[size_t(first.at(0).toLatin1() - 'A')])
            QCOMPARE(q(carrierOf("data.test:443")), first);

        setNodes(laterDelays);
        before = healthCounts();
        QVERIFY(waitForRound(before));
        QCOMPARE(q(now()), later);
        QCOMPARE(q(carrierOf("data.test:443")), later);
    }

    void fallback_data()
    {
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QList<int>>("laterDelays");
        QTest::addColumn<QString>("later");
        // The first is the slowest: fallback goes by order, not speed.
        QTest::newRow("the first that passes") << QList<int>{150, 50, 20} << "A" << QList<int>{150, 50, 20} << "A";
        QTest::newRow("the first stops: the second") << QList<int>{150, 50, 20} << "A" << QList<int>{-1, 50, 20} << "B";
        QTest::newRow("two stop: the third") << QList<int>{150, 50, 20} << "A" << QList<int>{-1, -1, 20} << "C";
        QTest::newRow("the first comes back") << QList<int>{-1, 50, 20} << "B" << QList<int>{150, 50, 20} << "A";
    }

    void fallback()
    {
        QFETCH(QList<int>, delays);
        QFETCH(QString, first);
        QFETCH(QList<int>, laterDelays);
        QFETCH(QString, later);
        setNodes(delays);
        auto before = healthCounts();
        QVERIFY(!load("fallback", "lazy: false").empty());
        QVERIFY(waitForRound(before));
        QCOMPARE(q(now()), first);
        QCOMPARE(q(carrierOf("data.test:443")), first);

        setNodes(laterDelays);
        before = healthCounts();
        QVERIFY(waitForRound(before));
        QCOMPARE(q(now()), later);
        QCOMPARE(q(carrierOf("data.test:443")), later);
    }

    void loadBalance_data()
    {
        QTest::addColumn<QString>("strategy");
        QTest::addColumn<QList<int>>("delays");
        QTest::newRow("consistent-hashing") << "consistent-hashing" << QList<int>{0, 0, 0};
        QTest::newRow("consistent-hashing, one member down") << "consistent-hashing" << QList<int>{0, -1, 0};
        QTest::newRow("round-robin") << "round-robin" << QList<int>{0, 0, 0};
        QTest::newRow("round-robin, one member down") << "round-robin" << QList<int>{0, -1, 0};
    }

    void loadBalance()
    {
        QFETCH(QString, strategy);
        QFETCH(QList<int>, delays);
        setNodes(delays);
        const auto before = healthCounts();
        QVERIFY(!load("load-balance", "strategy: " + strategy.toStdString() + ", lazy: false").empty());
        QVERIFY(waitForRound(before));
        std::set<std::string> alive;
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            if (m_running[i])
                alive.insert(kNames[i]);
        }
        std::map<std::string, int> used;
        if (strategy == QStringLiteral("round-robin")) {
            // One destination, taken in turns by every member that passed its test.
            const int rounds = 4;
            for (size_t i = 0; i < alive.size() * rounds; ++i)
                ++used[carrierOf("same.test:443")];
            for (const auto &name : alive)
                QCOMPARE(used[name], rounds);
            QCOMPARE(used.size(), alive.size());
        } else {
            // Each destination stays on one member; together they spread over the members.
            for (int d = 0; d < 12; ++d) {
                const std::string destination = "d" + std::to_string(d) + ".test:443";
                const std::string carrier = carrierOf(destination);
                QVERIFY2(alive.count(carrier), carrier.c_str());
                for (int again = 0; again < 2; ++again)
                    QCOMPARE(q(carrierOf(destination)), q(carrier));
                ++used[carrier];
            }
            QVERIFY(used.size() >= 2);
        }
    }

    // A round over many members keeps a bounded number of probes in flight: the next member goes
    // out only as an answer comes back.
    void roundProbesAFewMembersAtATime()
    {
        DelayedProxy slow; // answers after 4 s, so nothing answers in the first second
        slow.setDelayMs(4000);
        QVERIFY(slow.start());
        m_group = "G" + std::to_string(++m_files);
        std::string text = "mixed-port: " + std::to_string(m_mixed) + "\nmode: rule\nlog-level: error\nproxies:\n";
        std::string members;
        for (int i = 0; i < 100; ++i) {
            std::string name("M");
            name += std::to_string(i);
            text += "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(slow.port()) +
                    "}\n";
            members += (i ? ", " : "") + name;
        }
        text += "proxy-groups:\n  - {name: " + m_group + ", type: url-test, proxies: [" + members +
                "], url: \"http://health.test/generate_204\", interval: 3600, lazy: false}\nrules:\n  - MATCH," +
                m_group + "\n";
        QVERIFY(core().load(m_home.write("g" + std::to_string(m_files) + ".yaml", text)));
        QVERIFY(waitUntil([&] { return slow.countOf(kHealth) >= 64; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        QCOMPARE(slow.countOf(kHealth), 64);
        // Every answer lets one more member go, until each was probed once.
        QVERIFY(waitUntil([&] { return slow.countOf(kHealth) == 100; }, 30000));
    }

    void lazyGroupTestsOnlyWhenUsed()
    {
        setNodes({20, 20, 20});
        const auto before = healthCounts();
        QVERIFY(!load("url-test", "lazy: true").empty());
        // The first round always runs.
        QVERIFY(waitUntil([&] { return healthCounts()[0] == before[0] + 1; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        QCOMPARE(healthCounts()[0], before[0] + 1);
        // A connection through the group brings the next round.
        const std::string carrier = carrierOf("data.test:443");
        QCOMPARE(q(carrier), q(now()));
        QVERIFY(waitUntil([&] { return healthCounts()[0] >= before[0] + 2; }, 5000));
    }

    void clientDelayTestOfAGroupMeasuresItsChoice()
    {
        setNodes({300, 20, 300});
        const auto before = healthCounts();
        QVERIFY(!load("url-test", "lazy: false").empty());
        QVERIFY(waitForRound(before));
        QCOMPARE(q(now()), QStringLiteral("B"));
        const int64_t port = Inbox::newPort();
        core().testDelay(m_group, "http://client.test/", 5000, port);
        const auto messages = Inbox::waitFor(port, 1, 8000);
        QCOMPARE(messages.size(), size_t(1));
        const int delay = nlohmann::json::parse(messages.front())["delay"].get<int>();
        QVERIFY2(delay >= 1 && delay < 300, messages.front().c_str());
        QCOMPARE(m_nodes[1].countOf("client.test:80"), 1);
        QCOMPARE(m_nodes[0].countOf("client.test:80") + m_nodes[2].countOf("client.test:80"), 0);
    }

    // A member's delay test by the client is its last test for every group holding it: a user who
    // sees a node fail must not wait for the group's next round to be moved off it.
    void clientDelayTestOfAMemberCountsForItsGroups_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QList<int>>("laterDelays");
        QTest::addColumn<QString>("tested");
        QTest::addColumn<QString>("later");
        QTest::newRow("fallback: the one in use fails") << "fallback" << QList<int>{20, 20, 20} << "A"
                                                        << QList<int>{-1, 20, 20} << "A" << "B";
        QTest::newRow("fallback: the first is back") << "fallback" << QList<int>{-1, 20, 20} << "B"
                                                     << QList<int>{20, 20, 20} << "A" << "A";
        QTest::newRow("fallback: another one fails") << "fallback" << QList<int>{20, 20, 20} << "A"
                                                     << QList<int>{20, -1, 20} << "B" << "A";
        QTest::newRow("url-test: the one in use fails") << "url-test" << QList<int>{20, 150, 300} << "A"
                                                        << QList<int>{-1, 150, 300} << "A" << "B";
    }

    void clientDelayTestOfAMemberCountsForItsGroups()
    {
        QFETCH(QString, type);
        QFETCH(QList<int>, delays);
        QFETCH(QString, first);
        QFETCH(QList<int>, laterDelays);
        QFETCH(QString, tested);
        QFETCH(QString, later);
        setNodes(delays);
        const auto before = healthCounts();
        // One round only: the next is an hour away.
        QVERIFY(!load(type.toStdString(), "lazy: false", 3600).empty());
        QVERIFY(waitUntil(
            [&] {
                const auto counts = healthCounts();
                for (size_t i = 0; i < m_nodes.size(); ++i) {
                    if (m_running[i] && counts[i] <= before[i])
                        return false;
                }
                return true;
            },
            10000));
        // The slowest answer (300 ms) ends the round.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        QCOMPARE(q(now()), first);

        setNodes(laterDelays);
        const int64_t port = Inbox::newPort();
        core().testDelay(tested.toStdString(), "http://client.test/", 5000, port);
        QCOMPARE(Inbox::waitFor(port, 1, 8000).size(), size_t(1));
        QVERIFY2(waitUntil([&] { return now() == later.toStdString(); }, 3000), now().c_str());
        QCOMPARE(q(carrierOf("data.test:443")), later);
    }
};

QTEST_GUILESS_MAIN(CoreGroupsTest)
#include "test_core_groups.moc"
