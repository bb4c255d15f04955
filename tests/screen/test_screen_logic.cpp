// The connect and proxy pages' rules, the main screen's window and tray behaviour, and the toast
// queue, without drawing.
#include "support/test_environment.h"
#include "bean/subscribe.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/app_services.h"
#include "screen/controller/theme_controller.h"
#include "screen/main_screen.h"
#include "screen/page/connect/connect_page.h"
#include "screen/page/proxy/proxy_page.h"
#include "screen/tab_controller.h"
#include "screen/toast_center.h"
#include "screen/update_check.h"
#include "screen/window_behaviour.h"
#include "support/coro_test.h"
#include "support/scripted_clash_service.h"
#include "support/test_http_server.h"
#include "constant/constant.h"
#include "translation/clash_translation.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace tavren;
using namespace tavren::test;
using Json = nlohmann::ordered_json;

namespace {
// A tray whose desktop shows none.
class TraylessFake : public FakeTray {
public:
    // Sends the close button down the path for desktops without a tray, while the rest behaves
    // like FakeTray.
    bool isAvailable() const override { return false; }
};
} // namespace

// The cases drive page and screen state objects directly, with fakes for the window, the tray, the
// core and the servers. Much of what they touch is process-wide (settings, toasts, registry,
// environment, addresses), so init and cleanup reset the common part, and a case that changes
// anything else puts it back itself.
class TestScreenLogic : public QObject {
    Q_OBJECT
    FakeWindowManager m_window;
    // Registered by address, as the window manager is, so both fakes have to live as long as the
    // test object and not just one case.
    FakeTray m_tray;
    // Exit codes in the order requested; an empty list means that the application was not asked to
    // end.
    QList<int> m_exits;

private slots:
    void initTestCase()
    {
        // Has to come before the store is opened: test mode moves the standard locations away from
        // the user's own settings.
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::instance().open();
        // Drops what an earlier run may have left in the test location.
        SettingsStore::instance().clear();
        WindowManager::setInstance(&m_window);
        Tray::setInstance(&m_tray);
        setCurrentLocale(QLocale(u"zh_CN"_s));
    }
    void init()
    {
        // The fakes log each call by name. Cases compare whole lists, so leftovers from the case
        // before would fail them.
        m_window.calls.clear();
        m_tray.calls.clear();
        m_exits.clear();
        // The toast queue outlives a case, and chooseNodeToasts leaves its toast on show. Without
        // this, the next case's toast would wait behind it.
        ToastCenter::instance().clear();
        // Put in anew for each case because cleanup empties the registry;
        // storedThemeIsAppliedAgain looks it up there.
        ServiceRegistry::instance().put(std::make_unique<ThemeController>());
        // Each case's own; the reset after it takes it along with the rest.
        environment().desktop = true;
        // Records the code instead of ending the test process.
        environment().exit = [this](int code) { m_exits.append(code); };
    }
    void cleanup()
    {
        ServiceRegistry::instance().reset();
        // closeHidesOrMinimises registers a tray that lives on its own stack. Restoring the shared
        // one here works even when that case returns early on a failed check.
        Tray::setInstance(&m_tray);
    }

    // Connect page.
    void modeSwitch_data()
    {
        QTest::addColumn<QVariant>("entity");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("label");
        QTest::newRow("no record") << QVariant() << false << u"规则模式"_s;
        // A record without a mode counts the same as no record: the switch is off.
        QTest::newRow("no mode") << QVariant(QVariantMap{{u"mixed-port"_s, 7896}}) << false << u"规则模式"_s;
        QTest::newRow("rule") << QVariant(QVariantMap{{u"mode"_s, u"rule"_s}}) << false << u"规则模式"_s;
        // The label knows two states, so direct mode reads as rule mode too.
        QTest::newRow("direct") << QVariant(QVariantMap{{u"mode"_s, u"direct"_s}}) << false << u"规则模式"_s;
        // The comparison is case sensitive: "Global" leaves the switch off, and "global" in the
        // next row turns it on.
        QTest::newRow("Global") << QVariant(QVariantMap{{u"mode"_s, u"Global"_s}}) << false << u"规则模式"_s;
        QTest::newRow("global") << QVariant(QVariantMap{{u"mode"_s, u"global"_s}}) << true << u"全局模式"_s;
    }
    void modeSwitch()
    {
        QFETCH(QVariant, entity);
        QFETCH(bool, on);
        QCOMPARE(ConnectPageState::isGlobal(entity), on);
        QTEST(ConnectPageState::modeLabel(ConnectPageState::isGlobal(entity)), "label");
    }

    void modeChangeAsksTheCoreThenTheNode()
    {
        ScriptedClashService clash;
        // Starts in a third mode, so that both switches below are real changes.
        clash.setMode(u"direct"_s);
        // The two groups hold different nodes, which tells where the node in use was read from:
        // DIRECT in global mode, HK-01 in rule mode.
        clash.setGroups({{u"G"_s, {{u"HK-01"_s, ProxyNodeModel::kNotTested}}},
                         {u"GLOBAL"_s, {{u"DIRECT"_s, ProxyNodeModel::kNotTested}}}});
        ConnectPageState page;
        // After the core's answer the node in use is read again, from the new mode's groups.
        page.changeMode(&clash, true);
        // The mode is already new when changeMode returns, while the node name arrives later and
        // is polled.
        QCOMPARE(clash.mode(), u"global"_s);
        QTRY_COMPARE(clash.nowProxyName(), u"DIRECT"_s);
        page.changeMode(&clash, false);
        QTRY_COMPARE(clash.nowProxyName(), u"HK-01"_s);
        // The whole log is compared: one request per switch, in order, and none for the setMode
        // call of the setup.
        QCOMPARE(ScriptedCore::calls(), (QStringList{u"change_config_field:{\"mode\":\"global\"}"_s,
                                                     u"change_config_field:{\"mode\":\"rule\"}"_s}));
        QCOMPARE(clash.mode(), u"rule"_s);
    }

    void nodeLabel()
    {
        // An empty name means that no node is in use, and the button then invites a choice.
        QCOMPARE(ConnectPageState::nodeLabel(QString()), u"选择节点"_s);
        QCOMPARE(ConnectPageState::nodeLabel(u"HK-01"_s), u"HK-01"_s);
    }

    void updateDialog_data()
    {
        QTest::addColumn<QString>("newest");
        QTest::addColumn<bool>("shown");
        QTest::newRow("same version") << u"1.0.0"_s << false;
        QTest::newRow("older") << u"0.9.0"_s << false;
        QTest::newRow("newer") << u"9.9.9"_s << true;
    }
    void updateDialog()
    {
        QFETCH(QString, newest);
        QFETCH(bool, shown);
        TestHttpServer versions;
        Json table = Json::object();
        // The inner braces hold a single key and value pair, which the JSON library turns into an
        // object, not an array. The result is platform name, then version, then download link.
        table[Constant::platformName().toStdString()] = {
            {newest.toStdString(), "https://download.example/tavren-" + newest.toStdString()}};
        versions.route(u"/api/pro_version_info"_s, Reply::json(200, table));
        // The version table is served from the second list; the first names a port this test does
        // not serve.
        Constant::setBases({u"http://127.0.0.1:1"_s}, {versions.baseUrl(), versions.baseUrl(), versions.baseUrl()});
        // Fixes the running version at 1.0.0, so the rows do not depend on how the test was built.
        // 0.9.0 is then older and 9.9.9 newer.
        environment().ownVersion = u"1.0.0"_s;
        UpdateCheck check;
        // Waits for the coroutine to finish, so the result can be read without polling.
        awaitTask(check._checkUpdate());
        QCOMPARE(check.dialogShown(), shown);
        // The buttons and their order are the same whether or not the dialog is shown.
        QCOMPARE(check.buttons(), (QStringList{u"下次再说"_s, u"立即更新"_s}));
        // The addresses are process-wide and the server ends with this case, so they must not be
        // left pointing at it.
        Constant::setBases({}, {});
        environment().ownVersion = std::nullopt;
    }

    // Proxy page.
    void delayTextAndColour_data()
    {
        QTest::addColumn<QVariant>("delay");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::newRow("absent") << QVariant() << QString() << u"#9E9E9E"_s;
        // Zero counts as no result, not as the fastest node: blank text and grey, just like an
        // absent value and -2.
        QTest::newRow("0") << QVariant(0) << QString() << u"#9E9E9E"_s;
        QTest::newRow("never tested this run") << QVariant(-2) << QString() << u"#9E9E9E"_s;
        QTest::newRow("-1: failed") << QVariant(-1) << u"失败"_s << u"#F44336"_s;
        // Same red as a plain failure; only the words tell the two apart.
        QTest::newRow("timed out") << QVariant(ProxyNodeModel::kTimedOut) << u"超时"_s << u"#F44336"_s;
        QTest::newRow("1") << QVariant(1) << u"1ms"_s << u"#4CAF50"_s;
        // From here the rows sit on both sides of each colour limit, and the limit itself belongs
        // to the faster band: 100 is still green while 101 is light blue, and likewise at 500 and
        // 1000.
        QTest::newRow("100") << QVariant(100) << u"100ms"_s << u"#4CAF50"_s;
        QTest::newRow("101") << QVariant(101) << u"101ms"_s << u"#81D4FA"_s;
        QTest::newRow("500") << QVariant(500) << u"500ms"_s << u"#81D4FA"_s;
        QTest::newRow("501") << QVariant(501) << u"501ms"_s << u"#2196F3"_s;
        QTest::newRow("1000") << QVariant(1000) << u"1000ms"_s << u"#2196F3"_s;
        QTest::newRow("1001") << QVariant(1001) << u"1001ms"_s << u"#FF9800"_s;
    }
    void delayTextAndColour()
    {
        QFETCH(QVariant, delay);
        QTEST(ProxyPageState::delayText(delay), "text");
        QTEST(ProxyPageState::delayColor(delay), "colour");
    }

    void chooseNodeToasts_data()
    {
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QString>("toast");
        QTest::newRow("accepted") << false << u"HK-02 设置成功"_s;
        QTest::newRow("refused") << true << u"切换节点失败: HK-02"_s;
    }
    void chooseNodeToasts()
    {
        QFETCH(bool, refuse);
        ScriptedClashService clash;
        // The first node listed is the one in use at the start, so a refusal has to leave HK-01 in
        // place.
        clash.setGroups({{u"G"_s, {{u"HK-01"_s, ProxyNodeModel::kNotTested}, {u"HK-02"_s, ProxyNodeModel::kNotTested}}}});
        clash.setRefuseChange(refuse);
        ProxyPageState page;
        page.chooseNode(&clash, u"G"_s, u"HK-02"_s);
        // The toast is there as soon as chooseNode returns, so no polling is needed.
        QTEST(ToastCenter::instance().text(), "toast");
        // Holds for both rows: a refusal is the core's answer, so the request has been made by
        // then.
        QCOMPARE(ScriptedCore::calls(), QStringList{u"change_proxy:G,HK-02"_s});
        // The node button follows on the next turn.
        QTRY_COMPARE(clash.nowProxyName(), refuse ? u"HK-01"_s : u"HK-02"_s);
        QCOMPARE(clash.nowOf(u"G"_s), refuse ? u"HK-01"_s : u"HK-02"_s);
    }

    void rowsWrapTilesAndFollowDelays()
    {
        ScriptedClashService clash;
        std::vector<ScriptedClashService::Node> nodes;
        for (int i = 0; i < 7; ++i)
            nodes.push_back({u"N%1"_s.arg(i), ProxyNodeModel::kNotTested});
        clash.setGroups({{u"A"_s, nodes}, {u"Empty"_s, {}}});
        ProxyRowsModel rows;
        // Attached while the model is empty, so it checks every later insertion, removal and reset
        // for consistency and reports a breach as a test failure.
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setGroups(clash.groups());
        rows.setColumns(3);
        // header A, 3 + 3 + 1 tiles, header Empty (an empty grid)
        QCOMPARE(rows.rowCount(), 5);
        QCOMPARE(rows.data(rows.index(0), ProxyRowsModel::KindRole).toString(), u"header"_s);
        // With 3 columns the rows are: 0 the header of A, 1 with nodes 0 to 2, 2 with nodes 3 to
        // 5, 3 with node 6, 4 the header of Empty. A tile row carries node indexes, not names.
        QCOMPARE(rows.data(rows.index(3), ProxyRowsModel::NodeRowsRole).toList(), QVariantList{6});
        QCOMPARE(rows.data(rows.index(2), ProxyRowsModel::NodeRowsRole).toList(), (QVariantList{3, 4, 5}));
        QCOMPARE(rows.data(rows.index(4), ProxyRowsModel::GroupNameRole).toString(), u"Empty"_s);

        // Closing a group hides its tiles; a new "now" opens every group again.
        rows.toggle(0);
        // Just the two headers are left.
        QCOMPARE(rows.rowCount(), 2);
        QVERIFY(clash.changeProxy(u"A"_s, u"N1"_s));
        // The row model learns of the new node through the groups, not from a call made here, so
        // the rows return later.
        QTRY_COMPARE(rows.rowCount(), 5);
        QCOMPARE(rows.nodeNames(0).size(), 7);
    }

    // A delay result redraws the one tile of that node: one dataChanged of one index of the node
    // model, and nothing of the row list, at any size.
    void aDelayResultChangesOneTile_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("measured");
        // The index counts from 0, so 4 is the fifth node.
        QTest::newRow("7 nodes, the fifth") << 7 << 4;
        QTest::newRow("3,000 nodes, the last") << 3000 << 2999;
        QTest::newRow("20,000 nodes, one in the middle") << 20000 << 12345;
    }
    void aDelayResultChangesOneTile()
    {
        QFETCH(int, count);
        QFETCH(int, measured);
        ScriptedClashService clash;
        std::vector<ScriptedClashService::Node> nodes;
        for (int i = 0; i < count; ++i)
            nodes.push_back({u"N%1"_s.arg(i), ProxyNodeModel::kNotTested});
        clash.setGroups({{u"A"_s, nodes}, {u"B"_s, {{u"DIRECT"_s, ProxyNodeModel::kNotTested}}}});
        ProxyRowsModel rows;
        rows.setGroups(clash.groups());
        rows.setColumns(3);
        // The cast gives null if there is no model for that group, which the next line catches.
        auto *tiles = qobject_cast<QAbstractItemModel *>(clash.groups()->nodesOf(u"A"_s));
        QVERIFY(tiles);

        // The spies are made after the setup, so they count the signals of setDelay alone.
        QSignalSpy nodeChanges(tiles, &QAbstractItemModel::dataChanged);
        QSignalSpy rowChanges(&rows, &QAbstractItemModel::dataChanged);
        QSignalSpy rowResets(&rows, &QAbstractItemModel::modelReset);
        clash.setDelay(u"N%1"_s.arg(measured), 120);
        QCOMPARE(nodeChanges.size(), 1);
        // Arguments 0 and 1 are the first and last index of the changed range. Both on the
        // measured row means that one node changed; argument 2 then limits the change to the delay
        // role.
        QCOMPARE(nodeChanges.constFirst().at(0).value<QModelIndex>().row(), measured);
        QCOMPARE(nodeChanges.constFirst().at(1).value<QModelIndex>().row(), measured);
        QCOMPARE(nodeChanges.constFirst().at(2).value<QList<int>>(), QList<int>{ProxyNodeModel::DelayRole});
        QCOMPARE(tiles->data(tiles->index(measured, 0), ProxyNodeModel::DelayRole).toInt(), 120);
        // The row list is not touched: each tile follows its own node.
        QCOMPARE(rowChanges.size(), 0);
        // A reset would also bring the right value to the screen, but by rebuilding the list, so
        // its absence is checked separately.
        QCOMPARE(rowResets.size(), 0);

        // The tile that shows the node, and only it, reads the new value.
        NodeTileData shown;
        NodeTileData other;
        shown.setNodes(tiles);
        shown.setRow(measured);
        other.setNodes(tiles);
        // Some row other than the measured one: 0 for the three data rows, or 1 if a row is added
        // that measures node 0.
        other.setRow(measured == 0 ? 1 : 0);
        QSignalSpy shownDelay(&shown, &NodeTileData::delayChanged);
        QSignalSpy otherDelay(&other, &NodeTileData::delayChanged);
        QSignalSpy otherName(&other, &NodeTileData::nameChanged);
        // A value different from the 120 set above, so that there is a change to announce.
        clash.setDelay(u"N%1"_s.arg(measured), -1);
        QCOMPARE(shownDelay.size(), 1);
        QCOMPARE(shown.delayText(), u"失败"_s);
        QCOMPARE(otherDelay.size(), 0);
        QCOMPARE(otherName.size(), 0);
    }

    // The search narrows the tiles of every group; case and width do not matter.
    void searchAndSort_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("shown");
        // The order travels through the data table as an int and is cast back to the enum in the
        // test.
        const auto asListed = int(ProxyRowsModel::AsListed);
        QTest::newRow("nothing typed") << QString() << asListed
                                       << QStringList{u"香港 HK-10"_s, u"香港 HK-01"_s, u"日本 JP-02"_s, u"hk-lite"_s, u"US-3"_s};
        QTest::newRow("lower case") << u"hk"_s << asListed << QStringList{u"香港 HK-10"_s, u"香港 HK-01"_s, u"hk-lite"_s};
        QTest::newRow("full width") << u"ＨＫ"_s << asListed << QStringList{u"香港 HK-10"_s, u"香港 HK-01"_s, u"hk-lite"_s};
        QTest::newRow("Chinese") << u"香港"_s << asListed << QStringList{u"香港 HK-10"_s, u"香港 HK-01"_s};
        // Blanks around the typed text are dropped before matching.
        QTest::newRow("spaces around") << u"  jp "_s << asListed << QStringList{u"日本 JP-02"_s};
        QTest::newRow("no match") << u"zz"_s << asListed << QStringList{};
        QTest::newRow("by name, numbers as numbers")
            << u"hk"_s << int(ProxyRowsModel::ByName) << QStringList{u"hk-lite"_s, u"香港 HK-01"_s, u"香港 HK-10"_s};
        // Fastest first, then failures, then never measured.
        QTest::newRow("by delay") << QString() << int(ProxyRowsModel::ByDelay)
                                  << QStringList{u"日本 JP-02"_s, u"香港 HK-01"_s, u"US-3"_s, u"香港 HK-10"_s, u"hk-lite"_s};
    }
    void searchAndSort()
    {
        QFETCH(QString, filter);
        QFETCH(int, order);
        QFETCH(QStringList, shown);
        ScriptedClashService clash;
        // Two nodes are untested, two have delays and one failed. Sorted by delay this gives 40,
        // 300, the failure, then HK-10 before hk-lite: nodes without a result keep their listed
        // order.
        clash.setGroups({{u"A"_s,
                          {{u"香港 HK-10"_s, ProxyNodeModel::kNotTested},
                           {u"香港 HK-01"_s, 300},
                           {u"日本 JP-02"_s, 40},
                           {u"hk-lite"_s, ProxyNodeModel::kNotTested},
                           {u"US-3"_s, -1}}}});
        ProxyRowsModel rows;
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setGroups(clash.groups());
        rows.setColumns(2);
        // Filter and order are set after the groups, as on a page already showing, so the model
        // tester watches the rows being rearranged.
        rows.setFilter(filter);
        rows.setSortOrder(ProxyRowsModel::SortOrder(order));
        QStringList names;
        // A place counts the tiles left after filtering and sorting, so it differs from the node's
        // index in the group.
        for (int place = 0; place < rows.shownCount(0); ++place)
            names.append(rows.shownName(0, place));
        QCOMPARE(names, shown);
        QCOMPARE(rows.shownNodes(), int(shown.size()));
        // The header, then the tiles two by two.
        QCOMPARE(rows.rowCount(), 1 + (int(shown.size()) + 1) / 2);
        // The last tile has to sit in the last row. With nothing shown there is no last place to
        // ask about.
        if (!shown.isEmpty())
            QCOMPARE(rows.rowOfPlace(0, int(shown.size()) - 1), rows.rowCount() - 1);
    }

    // A name's search key is its compatibility form, case folded, whichever way it is worked out:
    // the quick path for plain names and the full normalization agree.
    void searchKeyIsFoldedCompatibilityForm_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("ASCII") << u"Node 12 HK-Premium [x2]"_s;
        QTest::newRow("Chinese and a middle dot") << u"Node 7 · 香港 HK Premium"_s;
        QTest::newRow("full width") << u"ＨＫ－０２ 日本"_s;
        QTest::newRow("flag and pictographs") << u"🇭🇰 香港 01 🚀"_s;
        QTest::newRow("emoji with a joiner") << u"👨‍💻 ❤️ US"_s;
        // The letter e and the combining accent join into a single character, so the key is
        // shorter than the name.
        QTest::newRow("accent as two code points") << u"Cafe\u0301 FR"_s;
        // Compatibility forms expand: the ligature becomes the two letters "fi" and the circled
        // digit a plain 1.
        QTest::newRow("ligature and circled digit") << u"ﬁber ① DE"_s;
        // The two jamo combine into one syllable, though neither is a combining accent.
        QTest::newRow("Hangul jamo") << u"\u1100\u1161 KR"_s;
        QTest::newRow("German sharp s") << u"STRAẞE ß"_s;
        // U+3000 becomes an ordinary space.
        QTest::newRow("ideographic space") << u"日本\u3000JP"_s;
        // Half of a surrogate pair is not valid text, so it is built from a QChar. Both ways of
        // working out the key still have to agree on it.
        QTest::newRow("lone surrogate") << QString(QChar(0xD83C)) + u"x"_s;
    }
    void searchKeyIsFoldedCompatibilityForm()
    {
        QFETCH(QString, name);
        // The expected value is computed with Qt's own functions, so any new name can be added as
        // a row without writing out its key.
        QCOMPARE(ProxyRowsModel::searchKey(name), name.normalized(QString::NormalizationForm_KC).toCaseFolded());
    }

    // A failed test that took the core's whole time limit reads "超时"; a quicker one "失败".
    void failedDelayIsTimeOutOrFailure_data()
    {
        QTest::addColumn<qint64>("limitMs");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("text");
        // An answer given at once is far from a limit of 60000 ms, so -1 stays a plain failure.
        QTest::newRow("fails at once") << qint64(60000) << -1 << int(ProxyNodeModel::kFailed) << u"失败"_s;
        // With a limit of 0 any elapsed time reaches it, which gives the time-out case without
        // waiting.
        QTest::newRow("fails at the limit") << qint64(0) << -1 << int(ProxyNodeModel::kTimedOut) << u"超时"_s;
        // The limit matters for failures alone; a measured 4800 is kept as it is.
        QTest::newRow("answers at the limit") << qint64(0) << 4800 << 4800 << u"4800ms"_s;
    }
    void failedDelayIsTimeOutOrFailure()
    {
        QFETCH(qint64, limitMs);
        QFETCH(int, answer);
        QFETCH(int, stored);
        ScriptedClashService clash;
        clash.setGroups({{u"A"_s, {{u"N"_s, ProxyNodeModel::kNotTested}}}});
        clash.groups()->setTimeLimit(limitMs);
        // Marks the start from which the elapsed time is judged, so it has to come before the
        // answer is set.
        clash.groups()->noteTestsStarted({u"N"_s});
        clash.setDelay(u"N"_s, answer);
        QCOMPARE(clash.groups()->delayOf(u"N"_s), stored);
        QTEST(ProxyPageState::delayText(stored), "text");
        // Still so when the groups are drawn again from the service's record.
        clash.setMode(u"global"_s);
        // Going to global and back makes the groups be built again. The service's record holds a
        // bare -1, so the time-out has to be remembered elsewhere to survive this.
        clash.setMode(u"rule"_s);
        QCOMPARE(clash.groups()->delayOf(u"N"_s), stored);
        // The service's own record keeps what the core said.
        QCOMPARE(clash.delayOf(u"N"_s), answer);
    }

    // A group's test: a start toast, progress while the results come in, a completion toast.
    void groupTestShowsProgress()
    {
        ScriptedClashService clash;
        std::vector<ScriptedClashService::Node> nodes;
        for (int i = 0; i < 5; ++i)
            nodes.push_back({u"N%1"_s.arg(i), ProxyNodeModel::kNotTested});
        clash.setGroups({{u"A"_s, nodes}});
        clash.setDelayAnswer(42, 150);
        QStringList toasts;
        auto &center = ToastCenter::instance();
        // Notes each toast and then dismisses it, so the next one in the queue appears without
        // waiting out the display time.
        connect(&center, &ToastCenter::textChanged, this, [&] {
            // Dismissing the last toast also changes the text, to empty, and that change is not a
            // toast.
            if (!center.text().isEmpty()) {
                toasts.append(center.text());
                // Left to the next turn of the event loop, so the toast is not dismissed from
                // inside its own change signal.
                QTimer::singleShot(0, &center, [&center] { center.dismiss(); });
            }
        });
        ProxyPageState page;
        page.testGroup(&clash, u"A"_s, {u"N0"_s, u"N1"_s, u"N2"_s, u"N3"_s, u"N4"_s});
        // Read before any result can arrive: the counter is there, at 0 of 5, as soon as testGroup
        // returns.
        QCOMPARE(page.progress().value(u"A"_s).toString(), u"测试中 0/5"_s);
        // The group's entry is removed when its test ends, not left at 5/5.
        QTRY_VERIFY(page.progress().isEmpty());
        QCOMPARE(clash.groups()->delayOf(u"N3"_s), 42);
        QTRY_COMPARE(toasts, (QStringList{u"开始延迟测试..."_s, u"延迟测试完成"_s}));
        // The lambda refers to this case's local list, while both the toast centre and the test
        // object live on.
        disconnect(&center, nullptr, this, nullptr);
    }

    // An update that failed on the way says so, and only so.
    void failedUpdateShowsNoCompletion()
    {
        TestHttpServer panel;
        // The subscription address answers with a server error, so the update fails while
        // fetching.
        panel.route(u"/sub"_s, Reply::text(500, "down"));
        const int owner = 0;
        // The address of owner serves as the key for this source; the same one has to be given to
        // clear it below.
        Constant::setSubscribeSource(&owner, [&panel] {
            Subscribe record;
            record.subscribe_url = panel.baseUrl() + u"/sub"_s;
            return std::optional<Subscribe>(record);
        });
        ScriptedClashService clash;
        clash.setGroups({{u"A"_s, {{u"N0"_s, ProxyNodeModel::kNotTested}}}});
        QStringList toasts;
        auto &center = ToastCenter::instance();
        connect(&center, &ToastCenter::textChanged, this, [&] {
            if (!center.text().isEmpty()) {
                toasts.append(center.text());
                QTimer::singleShot(0, &center, [&center] { center.dismiss(); });
            }
        });
        // The service reports by signal and shows nothing itself; without this link its failure
        // message would not reach the list.
        connect(&clash, &ClashService::toastRequested, &center, &ToastCenter::show);
        ProxyPageState page;
        page.updateNodes(&clash);
        // The start toast and the failure. The long limit leaves room for an update that takes
        // several attempts.
        QTRY_VERIFY_WITH_TIMEOUT(toasts.size() >= 2, 20000);
        // Gives a wrong completion toast time to turn up before its absence is checked.
        QTest::qWait(100);
        QCOMPARE(toasts.constFirst(), u"开始更新节点..."_s);
        // Compares the beginning alone, since details of the failure may follow.
        QVERIFY2(toasts.at(1).startsWith(u"获取节点配置失败"_s), qPrintable(toasts.join(u" | "_s)));
        QVERIFY2(!toasts.contains(u"节点更新完成"_s), qPrintable(toasts.join(u" | "_s)));
        disconnect(&center, nullptr, this, nullptr);
        // The source's lambda refers to the local server, so it has to go before the case ends.
        // The remembered address is dropped for the same reason.
        Constant::clearSubscribeSource(&owner);
        Constant::forgetSubUrl();
    }

    // Connect page: speeds as the service samples them (KB a second), in the unit that fits.
    void speedText_data()
    {
        QTest::addColumn<double>("kilobytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("idle") << 0.0 << u"0 B/s"_s;
        // 0.5 KB is 512 bytes. Bytes are written as whole numbers, larger units with one decimal.
        QTest::newRow("bytes") << 0.5 << u"512 B/s"_s;
        QTest::newRow("just under 1 KB") << 1023.0 / 1024 << u"1023 B/s"_s;
        QTest::newRow("1 KB") << 1.0 << u"1.0 KB/s"_s;
        QTest::newRow("kilobytes") << 1.2 << u"1.2 KB/s"_s;
        QTest::newRow("megabytes") << 3.4 * 1024 << u"3.4 MB/s"_s;
        // With one decimal this would read 1024.0 KB/s, so the unit has to be chosen with the
        // rounding in mind.
        QTest::newRow("rounds up a unit") << 1023.99 << u"1.0 MB/s"_s;
        QTest::newRow("gigabytes") << 2.5 * 1024 * 1024 << u"2.5 GB/s"_s;
        // Gigabytes are the largest unit, so the number simply grows past 1024.
        QTest::newRow("no larger unit") << 3000.0 * 1024 * 1024 << u"3000.0 GB/s"_s;
    }
    void speedText()
    {
        QFETCH(double, kilobytes);
        QTEST(ConnectPageState::speedText(kilobytes), "text");
    }

    void speedGraphKeepsTheLastMinute()
    {
        ScriptedClashService clash;
        clash.setTraffic(2048, 4096);
        SpeedGraph graph;
        // Attached before monitoring starts, so the first sample already reaches the graph.
        graph.setService(&clash);
        clash.startTrafficMonitoring();
        // The first sample comes from the service's own timing, hence the longer limit.
        QTRY_VERIFY_WITH_TIMEOUT(graph.sampleCount() >= 1, 5000);
        // 4 KB/s at most, with room above it.
        QVERIFY(graph.scale() > 4096 && graph.scale() < 4096 * 1.5);
        // More samples than the graph keeps: the count stops at kSamples and older ones drop out.
        for (int i = 0; i < 100; ++i)
            graph.addSample(i, 0);
        QCOMPARE(graph.sampleCount(), SpeedGraph::kSamples);
        // The scale has a floor of 1024, so a nearly idle line is not stretched over the full
        // height.
        QVERIFY(graph.scale() >= 1024);
        clash.setTrafficSampling(false);
    }

    // Main screen.
    void closeHidesOrMinimises()
    {
        MainScreenState screen;
        // Called by hand because no QML engine creates the object here; the other main screen
        // cases do the same.
        screen.componentComplete();
        // Starting the screen may itself call the window, so the log is emptied before the press.
        m_window.calls.clear();
        m_window.preventClose = true;
        m_window.pressCloseButton();
        QTRY_COMPARE(m_window.calls, QStringList{u"hide"_s});

        TraylessFake trayless;
        Tray::setInstance(&trayless);
        m_window.calls.clear();
        // Calls the handler directly, this time with no tray to hide in.
        screen.onWindowClose();
        QTRY_COMPARE(m_window.calls, QStringList{u"hide"_s}); // the fake minimises by hiding
    }

    // A screen made ahead, out of sight (during the splash), leaves the close button to what
    // the splash does with it (nothing) until it is first shown.
    void closeWaitsForTheFirstShow()
    {
        QQuickItem page;
        page.setVisible(false);
        // Handed to the page as its parent, so it is made with new and goes when the page does.
        auto *screen = new MainScreenState(&page);
        screen->componentComplete();
        m_window.calls.clear();
        m_window.preventClose = true;
        m_window.pressCloseButton();
        // There is nothing to poll for when nothing should happen, so the case waits a fixed time
        // and then looks.
        QTest::qWait(50);
        QCOMPARE(m_window.calls, QStringList{});
        // The same screen object now reacts, so being shown once is what makes the difference.
        page.setVisible(true);
        m_window.pressCloseButton();
        QTRY_COMPARE(m_window.calls, QStringList{u"hide"_s});
    }

    void trayClicks_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<QStringList>("windowCalls");
        QTest::addColumn<QStringList>("trayCalls");
        QTest::newRow("plain click shows") << false << QStringList{u"show"_s} << QStringList{};
        QTest::newRow("ctrl click opens the menu") << true << QStringList{} << QStringList{u"popUpContextMenu"_s};
    }
    void trayClicks()
    {
        QFETCH(bool, control);
        // Stands in for the state of the Ctrl key. The flag is captured by value, so the function
        // does not depend on this case's variables.
        environment().controlHeld = [control] { return control; };
        MainScreenState screen;
        screen.componentComplete();
        // Both logs are emptied after the start, so they hold the effect of the clicks alone.
        m_window.calls.clear();
        m_tray.calls.clear();
        m_tray.emitIconMouseDown();
        m_tray.emitIconRightMouseDown(); // nothing on the main screen
        QTest::qWait(0);
        QTEST(m_window.calls, "windowCalls");
        QTEST(m_tray.calls, "trayCalls");
    }

    void exitClosesTheDaemonThenEnds()
    {
        QStringList order;
        // Notes the call in place of closing a real daemon. The co_return makes the lambda a
        // coroutine that the exit path can await.
        environment().closeDaemon = [&order]() -> QCoro::Task<> {
            order.append(u"closeClashDaemon"_s);
            co_return;
        };
        MainScreenState screen;
        screen.componentComplete();
        m_window.calls.clear();
        // An entry with another name must do nothing; the single exit code and single daemon call
        // below would show otherwise.
        m_tray.emitMenuItemClick(u"other"_s);
        m_tray.emitMenuItemClick(u"exit"_s);
        // Exactly one exit, with code 0.
        QTRY_COMPARE(m_exits, QList<int>{0});
        QCOMPARE(m_window.calls.constFirst(), u"close"_s);
        QCOMPARE(order, QStringList{u"closeClashDaemon"_s});
    }

    void failedDaemonCloseKeepsRunning()
    {
        environment().closeDaemon = []() -> QCoro::Task<> {
            // Thrown inside a coroutine, so the exception is kept in the task and surfaces where
            // the task is awaited, not at the call. The co_return below is not reached, but it is
            // what makes this lambda a coroutine.
            throw std::runtime_error("lock");
            co_return;
        };
        MainScreenState screen;
        screen.componentComplete();
        m_tray.emitMenuItemClick(u"exit"_s);
        // A fixed wait, since the expected result is that no exit comes.
        QTest::qWait(20);
        QVERIFY(m_exits.isEmpty());
    }

    void everyMainScreenSharesTheRegisteredTabController()
    {
        // Held by pointer so that this screen can be destroyed halfway, before the second is made.
        auto first = std::make_unique<MainScreenState>();
        first->componentComplete();
        TabController *controller = first->tabController();
        QCOMPARE(&ServiceRegistry::instance().find<TabController>(), controller);
        QCOMPARE(AppServices::instance().tabController(), controller);
        // Leaves the controller away from tab 0, so the 0 read from the second screen proves a
        // fresh start and not a leftover.
        first->selectTab(1);
        first.reset();
        // After a sign-out and a new sign-in the registry's controller moves the new screen.
        MainScreenState second;
        second.componentComplete();
        // The controller belongs to the registry, so it outlives the screen that first used it.
        QCOMPARE(second.tabController(), controller);
        QCOMPARE(second.selectedIndex(), 0);
        // Moves the controller, not the screen: the new screen has to be listening to it.
        controller->animateTo(1);
        QCOMPARE(second.selectedIndex(), 1);
    }

    void storedThemeIsAppliedAgain()
    {
        // Stored before the screen exists, as if left by an earlier run.
        SettingsStore::instance().setBool(u"dark_theme"_s, true);
        MainScreenState screen;
        screen.componentComplete();
        auto &theme = ServiceRegistry::instance().find<ThemeController>();
        QTRY_COMPARE(theme.getThemeMode(), ThemeController::ThemeMode::dark);
        // Applying the theme must leave the stored choice as it was.
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(true));
        // The settings are cleared once, in initTestCase, so the next case would otherwise start
        // dark.
        SettingsStore::instance().setBool(u"dark_theme"_s, false);
    }

    void modeLine()
    {
        // Without a record the line reads "Direct", with a capital; a recorded mode is passed on
        // as written.
        QCOMPARE(MainScreenState::modeOf(QVariant()), u"Direct"_s);
        QCOMPARE(MainScreenState::modeOf(QVariantMap{{u"mode"_s, u"global"_s}}), u"global"_s);
    }

    void toastQueue()
    {
        auto &toasts = ToastCenter::instance();
        QSignalSpy changed(&toasts, &ToastCenter::textChanged);
        // A short display time for the first toast, so the case sees the queue move on by itself.
        toasts.showFor(u"a"_s, 50);
        toasts.show(u"b"_s);
        QCOMPARE(toasts.text(), u"a"_s);
        // The toast on show is not counted as pending.
        QCOMPARE(toasts.pending(), 1);
        QTRY_COMPARE(toasts.text(), u"b"_s);
        // With nothing queued, dismissing empties the text at once.
        toasts.dismiss();
        QCOMPARE(toasts.text(), QString());
        QVERIFY(!toasts.shown());
    }
};

QTEST_MAIN(TestScreenLogic)
#include "test_screen_logic.moc"
