// The proxy page and the connect page as drawn: what a screen reader hears of a tile, the search,
// the keyboard on the tiles, a node's own menu, the empty state of a mode, and the live speed.
#include "screen_harness.h"

#include "screen/page/proxy/proxy_page.h"
#include "translation/clash_translation.h"

#include <QAccessible>
#include <QAccessibleInterface>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {
// Every radio button the accessibility tree shows under `face`, by name.
void collectRadios(QAccessibleInterface *face, QHash<QString, QAccessibleInterface *> &found)
{
    // An invisible node ends the walk for its whole subtree, so tiles hidden by a filter or a
    // covered page are not counted. The null check also covers a child the interface cannot
    // supply.
    if (!face || face->state().invisible)
        return;
    // The hash is keyed by name, so two visible tiles of the same name count as one; sizes
    // compared below are numbers of distinct names.
    if (face->role() == QAccessible::RadioButton)
        found.insert(face->text(QAccessible::Name), face);
    for (int i = 0; i < face->childCount(); ++i)
        collectRadios(face->child(i), found);
}

// Pads the number to two digits: nodeName(1) starts with "HK-01" and nodeName(8) with "HK-08".
// Numbers start at 1, while places in a group start at 0.
QString nodeName(int i)
{
    return u"HK-%1 香港 Premium 节点"_s.arg(i, 2, 10, QLatin1Char('0'));
}
} // namespace

// One window serves all cases, and QtTest runs them in the order they are declared. The cases from
// tilesTellTheirDelay to modeWithoutGroups need the proxy page that initTestCase pushes;
// connectPageShowsSpeedAndDelay pops it, so a new proxy page case belongs before that one. Choices
// persist too: arrowKeysAndEnter starts from node 1 in use and leaves node 8 in use.
class TestProxyPage : public QObject {
    Q_OBJECT
    ScreenHarness m_harness;

    QQuickItem *find(const QString &name) const { return findItem(m_harness.rootWindow()->contentItem(), name); }
    // Walks the tree anew on every call, so a QTRY macro that calls it sees tiles come and go.
    // Looking up an absent name with value() gives a null pointer.
    QHash<QString, QAccessibleInterface *> radios() const
    {
        QHash<QString, QAccessibleInterface *> found;
        collectRadios(QAccessible::queryAccessibleInterface(m_harness.rootWindow()), found);
        return found;
    }
    // Gives an empty string when nothing has focus or the focused item is not a tile, so a lost
    // focus shows up as a failed comparison and not as a crash.
    QString focusedTile() const
    {
        QQuickItem *item = m_harness.rootWindow()->activeFocusItem();
        return item && item->property("isNodeTile").toBool() ? item->property("name").toString() : QString();
    }
    // Searches below the current page, so it finds the model while the proxy page is on top.
    ProxyRowsModel *rows() const { return m_harness.currentPage()->findChild<ProxyRowsModel *>(); }

private slots:
    void initTestCase()
    {
        // The expected texts below are Chinese, so the locale has to be set before the first page
        // is drawn.
        m_harness.start(u"zh_CN"_s, false, true);
        m_harness.rootWindow()->resize(800, 500);
        m_harness.rootWindow()->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_harness.rootWindow()));
        // Key presses and activeFocusItem depend on the window being active, not merely exposed.
        m_harness.rootWindow()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_harness.rootWindow()));
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        Navigator::instance().push(u"ProxyPage"_s);
        QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
    }

    // The delay is part of what is heard, with the failure in words.
    void tilesTellTheirDelay_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("description");
        // The demo groups' delays: never tested, 0, -1, 42, 100, ...
        QTest::newRow("never tested") << nodeName(1) << QString();
        // By the list above, place 2 holds -1 and place 3 holds 42, which are nodeName(3) and
        // nodeName(4).
        QTest::newRow("failed") << nodeName(3) << u"失败"_s;
        QTest::newRow("measured") << nodeName(4) << u"42ms"_s;
    }
    void tilesTellTheirDelay()
    {
        QFETCH(QString, node);
        // Tiles enter the accessibility tree some time after the page is pushed, hence the polling
        // before the direct lookup.
        QTRY_VERIFY(radios().contains(node));
        QAccessibleInterface *tile = radios().value(node);
        QTEST(tile->text(QAccessible::Description), "description");
        QVERIFY(tile->state().checkable);
    }

    void searchNarrowsTheTiles_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("noMatch");
        // Both the full-width letters and the full-width 2 have to fold to their plain forms for
        // this to match HK-02 alone.
        QTest::newRow("full width") << u"ＨＫ-0２"_s << QStringList{nodeName(2)} << false;
        QTest::newRow("lower case") << u"direct"_s << QStringList{u"DIRECT"_s} << false;
        QTest::newRow("nothing") << u"zz"_s << QStringList{} << true;
    }
    void searchNarrowsTheTiles()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        QFETCH(bool, noMatch);
        QQuickItem *search = find(u"nodeSearch"_s);
        QVERIFY(search);
        QAccessibleInterface *field = QAccessible::queryAccessibleInterface(search);
        QVERIFY(field);
        QCOMPARE(field->text(QAccessible::Name), u"搜索节点"_s);
        // Sets the text in one step instead of sending keys; the tiles follow later, so the count
        // is polled.
        search->setProperty("text", typed);
        QTRY_VERIFY2_WITH_TIMEOUT(radios().size() == shown.size(), qPrintable(QStringList(radios().keys()).join(u" | "_s)),
                                  2000);
        // The count already agrees, so finding each expected name proves that the two sets are
        // equal.
        for (const QString &name : shown)
            QVERIFY2(radios().contains(name), qPrintable(QStringList(radios().keys()).join(u" | "_s)));
        // Compared in both directions: the message must be hidden whenever a tile is left.
        QCOMPARE(find(u"noMatchState"_s)->isVisible(), noMatch);
        // Clears the filter for the next row and the cases after it. More than 8 names means that
        // tiles beyond the first group's eight are back.
        search->setProperty("text", QString());
        QTRY_VERIFY(radios().size() > 8);
    }

    // Arrows move between tiles, Enter picks the node.
    void arrowKeysAndEnter()
    {
        QVERIFY(QMetaObject::invokeMethod(m_harness.currentPage(), "focusTiles"));
        QCOMPARE(focusedTile(), nodeName(1)); // the node in use
        QQuickWindow *window = m_harness.rootWindow();
        QTest::keyClick(window, Qt::Key_Right);
        QCOMPARE(focusedTile(), nodeName(2));
        const int columns = rows()->columns();
        // Two columns at least, or Left from the second tile of a row would not stay in that row.
        // With 3 columns the walk is 1, 2, 5, 4, 1.
        QVERIFY(columns >= 2);
        QTest::keyClick(window, Qt::Key_Down);
        QCOMPARE(focusedTile(), nodeName(2 + columns));
        QTest::keyClick(window, Qt::Key_Left);
        QCOMPARE(focusedTile(), nodeName(1 + columns));
        QTest::keyClick(window, Qt::Key_Up);
        QCOMPARE(focusedTile(), nodeName(1));
        // Past the group's last tile into the next group.
        for (int i = 0; i < 8; ++i)
            QTest::keyClick(window, Qt::Key_Right);
        // Seven presses go from tile 1 to tile 8, and the eighth crosses into the next group.
        QCOMPARE(focusedTile(), u"DIRECT"_s);
        QTest::keyClick(window, Qt::Key_Left);
        QCOMPARE(focusedTile(), nodeName(8));

        // The arguments are the group and the place in it, both from 0, so 0 and 7 mean
        // nodeName(8). They go as QVariant because that is how untyped QML function parameters are
        // exposed.
        QVERIFY(QMetaObject::invokeMethod(m_harness.currentPage(), "focusPlace", Q_ARG(QVariant, 0), Q_ARG(QVariant, 7)));
        QCOMPARE(focusedTile(), nodeName(8));
        QTest::keyClick(window, Qt::Key_Return);
        // The request is on record as soon as the key is handled; the group's node and the check
        // mark follow later and are polled.
        QVERIFY2(ScriptedCore::calls().contains(u"change_proxy:节点选择,"_s + nodeName(8)),
                 qPrintable(ScriptedCore::calls().join(u';')));
        QTRY_COMPARE(m_harness.clash->nowOf(u"节点选择"_s), nodeName(8));
        QTRY_VERIFY(radios().value(nodeName(8)) && radios().value(nodeName(8))->state().checked);
    }

    // The menu key opens a node's menu; its delay test measures that node alone.
    void menuTestsOneNode()
    {
        // Node 5 starts at 100, so 77 on its tile can come from this test alone.
        m_harness.clash->setDelayAnswer(77, 300);
        QVERIFY(QMetaObject::invokeMethod(m_harness.currentPage(), "focusPlace", Q_ARG(QVariant, 0), Q_ARG(QVariant, 4)));
        QCOMPARE(focusedTile(), nodeName(5));
        QTest::keyClick(m_harness.rootWindow(), Qt::Key_Menu);
        QQuickItem *item = find(u"testNodeItem"_s);
        QVERIFY(item);
        QTRY_VERIFY(item->isVisible());
        QAccessibleInterface *entry = QAccessible::queryAccessibleInterface(item);
        QVERIFY(entry);
        QCOMPARE(entry->text(QAccessible::Name), u"测试延迟"_s);
        // One Down reaches the delay test entry, and Return triggers it.
        QTest::keyClick(m_harness.rootWindow(), Qt::Key_Down);
        QTest::keyClick(m_harness.rootWindow(), Qt::Key_Return);
        // Progress in the group's header while it runs, then the result on the tile.
        QQuickItem *progress = find(u"testProgress"_s);
        QVERIFY(progress);
        QTRY_COMPARE(progress->property("text").toString(), u"测试中 0/1"_s);
        QTRY_COMPARE(radios().value(nodeName(5))->text(QAccessible::Description), u"77ms"_s);
        QTRY_VERIFY(!progress->isVisible());
        // Node 6 still has its starting delay. Checked after the progress text has gone, when a
        // wider test would have overwritten it.
        QCOMPARE(radios().value(nodeName(6))->text(QAccessible::Description), u"230ms"_s);
        // Closing the menu has to hand focus back to the tile it was opened from.
        QTRY_COMPARE(focusedTile(), nodeName(5));
    }

    // A mode without a selector group says so.
    void modeWithoutGroups()
    {
        QVERIFY(!find(u"noGroupsState"_s)->isVisible());
        m_harness.clash->setMode(u"global"_s);
        QTRY_VERIFY(find(u"noGroupsState"_s)->isVisible());
        // Back to rule mode, since the next case needs a node in use.
        m_harness.clash->setMode(u"rule"_s);
        QTRY_VERIFY(!find(u"noGroupsState"_s)->isVisible());
        QTRY_VERIFY(radios().size() > 8);
    }

    // The connect page: speeds as text with units, heard the same way, and the node's delay.
    void connectPageShowsSpeedAndDelay()
    {
        Navigator::instance().pop();
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        // The values are bytes a second: 1229 / 1024 is 1.2, and 3565158 / 1048576 is 3.4.
        m_harness.clash->setTraffic(1229, 3565158); // 1.2 KB/s up, 3.4 MB/s down
        m_harness.clash->startTrafficMonitoring();
        QQuickItem *up = find(u"uploadSpeed"_s);
        QQuickItem *down = find(u"downloadSpeed"_s);
        QVERIFY(up && down);
        QTRY_COMPARE_WITH_TIMEOUT(up->property("text").toString(), u"↑ 1.2 KB/s"_s, 5000);
        QTRY_COMPARE(down->property("text").toString(), u"↓ 3.4 MB/s"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(up)->text(QAccessible::Name), u"上传：1.2 KB/s"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(down)->text(QAccessible::Name), u"下载：3.4 MB/s"_s);
        // A language the texts do not cover still hears the value.
        const std::optional<QLocale> before = Translator::currentLocale();
        Translator::setCurrentLocale(QLocale(u"fr_FR"_s));
        // New figures make the text change, so the poll below cannot pass on the old sample.
        m_harness.clash->setTraffic(2048, 1024);
        QTRY_COMPARE(up->property("text").toString(), u"↑ 2.0 KB/s"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(up)->text(QAccessible::Name), u"Upload speed 2.0 KB/s"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(down)->text(QAccessible::Name), u"Download speed 1.0 KB/s"_s);
        // The failure text at the end of this case is expected in Chinese again.
        Translator::setCurrentLocale(before);
        QQuickItem *graph = find(u"speedGraph"_s);
        QVERIFY(graph);
        QTRY_VERIFY(graph->property("sampleCount").toInt() >= 1);
        m_harness.clash->setTrafficSampling(false);

        // The page shows the delay of the node in use, so the results below must be set for that
        // name, whichever node earlier cases picked.
        const QString now = m_harness.clash->nowProxyName();
        QVERIFY(!now.isEmpty());
        QQuickItem *delay = find(u"nodeDelay"_s);
        QVERIFY(delay);
        m_harness.clash->setDelay(now, 42);
        QTRY_COMPARE(delay->property("text").toString(), u"42ms"_s);
        QCOMPARE(QAccessible::queryAccessibleInterface(find(u"nodeButton"_s))->text(QAccessible::Description),
                 u"42ms"_s);
        m_harness.clash->setDelay(now, -1);
        QTRY_COMPARE(delay->property("text").toString(), u"失败"_s);
    }

    void noQmlWarnings()
    {
        // Gives events still in the queue a chance to run, and to warn, before the list is read.
        QTest::qWait(50);
        QVERIFY2(qmlWarnings().isEmpty(), qPrintable(qmlWarnings().join(u'\n')));
    }

    void cleanupTestCase() { m_harness.stop(); }
};

QTEST_MAIN(TestProxyPage)
#include "test_proxy_page.moc"
