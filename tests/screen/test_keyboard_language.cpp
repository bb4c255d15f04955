// The screens by keyboard alone and in another language: Tab reaches every control of the page
// shown in order, with a ring around it; Enter and Space act; Ctrl+1/2/3 choose tabs, Esc leaves
// a pushed page; the settings entry switches theme and language at once; English screens show
// no Chinese besides names that come from the subscription.
#include "screen/controller/theme_controller.h"
#include "screen_harness.h"
#include "shell/my_app.h"
#include "translation/clash_translation.h"

#include <QAccessible>
#include <QRegularExpression>

using namespace tavren;
using namespace tavren::test;
using namespace Qt::StringLiterals;

namespace {

bool hasChinese(const QString &text)
{
    static const QRegularExpression han(u"[\\x{3400}-\\x{9fff}\\x{f900}-\\x{faff}]"_s);
    return han.match(text).hasMatch();
}

// The name an item goes by in these checks: its object name, else what a screen reader says.
QString nameOf(QQuickItem *item)
{
    if (!item)
        return u"<none>"_s;
    if (!item->objectName().isEmpty())
        return item->objectName();
    if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item))
        return iface->text(QAccessible::Name);
    return QString::fromLatin1(item->metaObject()->className());
}

// Every text drawn now: visible text items with something in them.
void shownTexts(QQuickItem *item, QStringList &out)
{
    if (!item || !item->isVisible() || item->opacity() <= 0.01)
        return;
    const bool textItem = item->inherits("QQuickText") || item->inherits("QQuickTextInput") ||
                          item->inherits("QQuickTextEdit");
    if (textItem) {
        const QString text = item->property("text").toString();
        if (!text.trimmed().isEmpty())
            out << text;
    }
    for (QQuickItem *child : item->childItems())
        shownTexts(child, out);
}

} // namespace

class TestKeyboardLanguage : public QObject {
    Q_OBJECT
    ScreenHarness m_harness;

    QQuickWindow *window() const { return m_harness.rootWindow(); }
    QQuickItem *find(const QString &name) const { return findItem(window()->contentItem(), name); }
    QObject *mainState() const
    {
        QQuickItem *page = m_harness.currentPage();
        return page ? page->findChild<QObject *>(u"mainScreenState"_s) : nullptr;
    }

    QQuickItem *focused() const { return window()->activeFocusItem(); }

    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window(), Qt::Key(key), modifiers);
    }

    // Tabs until `name` has the focus; false after a full round without it.
    bool tabTo(const QString &name, int limit = 40)
    {
        for (int i = 0; i < limit; ++i) {
            if (nameOf(focused()) == name)
                return true;
            key(Qt::Key_Tab);
        }
        return nameOf(focused()) == name;
    }

    void showTab(int index)
    {
        key(Qt::Key_1 + index, Qt::ControlModifier);
        QTRY_COMPARE(mainState()->property("selectedIndex").toInt(), index);
        QTRY_COMPARE(find(u"pages"_s)->property("currentIndex").toInt(), index);
        // The swipe settles: only the page shown stays visible.
        QTest::qWait(400);
    }

    // Names from the subscription (groups and nodes) may be in any script.
    QStringList dataNames() const
    {
        QStringList names{u"中文"_s}; // the language choice names itself
        // The record is the core's answer: the nodes by name under "proxies".
        const auto &record = m_harness.clash->proxies();
        const auto &nodes = record.contains("proxies") ? record["proxies"] : record;
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (nodes.is_object())
                names << QString::fromStdString(it.key());
        }
        return names;
    }

    QStringList chineseShown() const
    {
        QStringList texts;
        shownTexts(window()->contentItem(), texts);
        const QStringList allowed = dataNames();
        QStringList wrong;
        for (const QString &text : std::as_const(texts)) {
            if (!hasChinese(text))
                continue;
            const bool fromData = std::any_of(allowed.cbegin(), allowed.cend(),
                                              [&](const QString &name) { return text.contains(name); });
            if (!fromData)
                wrong << text;
        }
        return wrong;
    }

private slots:
    void initTestCase()
    {
        m_harness.start(u"zh_CN"_s, false, true);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        // The fake window facility never shows the window; keys need it shown and active.
        window()->show();
        window()->requestActivate();
        (void)QTest::qWaitForWindowActive(window(), 500); // offscreen windows may never report it; keys go to the window anyway
        QTRY_VERIFY(mainState());
    }

    void tabOrderOnTheConnectPage()
    {
        showTab(0);
        const QStringList controls{u"tab0"_s, u"tab1"_s, u"tab2"_s, u"modeSwitch"_s, u"powerButton"_s,
                                   u"nodeButton"_s};
        QStringList order;
        for (int i = 0; i < 12; ++i) {
            key(Qt::Key_Tab);
            const QString name = nameOf(focused());
            // Page scopes pass the focus on; the controls are what the user meets.
            if (!controls.contains(name))
                continue;
            order << name;
            // The ring sits on the focused control and shows.
            QQuickItem *ring = find(u"focusRing"_s);
            QVERIFY2(ring && ring->parentItem() == focused() && ring->isVisible(), qPrintable(name));
        }
        // The side bar's tabs, then the page's controls from top to bottom, then round again;
        // the shop and user pages behind are not in the way.
        const int first = order.indexOf(u"tab0"_s);
        QVERIFY2(first >= 0, qPrintable(order.join(u", "_s)));
        const QStringList round = (order + order).mid(first, 6);
        QCOMPARE(round, (QStringList{u"tab0"_s, u"tab1"_s, u"tab2"_s, u"modeSwitch"_s, u"powerButton"_s,
                                     u"nodeButton"_s}));
        // Back-tab goes the other way.
        QVERIFY(tabTo(u"powerButton"_s));
        key(Qt::Key_Backtab);
        QCOMPARE(nameOf(focused()), u"modeSwitch"_s);
    }

    void ctrlNumbersChooseTabs_data()
    {
        QTest::addColumn<int>("index");
        QTest::newRow("Ctrl+2 shop") << 1;
        QTest::newRow("Ctrl+3 account") << 2;
        QTest::newRow("Ctrl+1 home") << 0;
    }
    void ctrlNumbersChooseTabs()
    {
        QFETCH(int, index);
        showTab(index);
    }

    void enterOpensTheNodesAndEscGoesBack_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Enter") << int(Qt::Key_Return);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }
    void enterOpensTheNodesAndEscGoesBack()
    {
        QFETCH(int, key);
        showTab(0);
        QVERIFY(tabTo(u"nodeButton"_s));
        this->key(key);
        QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
        // Ctrl+1 belongs to the main screen: it does nothing over the pushed page.
        this->key(Qt::Key_3, Qt::ControlModifier);
        QTest::qWait(50);
        QCOMPARE(m_harness.currentPage()->objectName(), u"proxyPage"_s);
        this->key(Qt::Key_Escape);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QCOMPARE(mainState()->property("selectedIndex").toInt(), 0);
        // The pop's transition ends: the stack is ready for the next push.
        QTRY_VERIFY2(!m_harness.stack()->property("busy").toBool(), "the page stack stays busy");
    }

    // Esc wherever the focus is on the node page: the main screen comes back and the stack's
    // transition ends, so the next push runs.
    void escFromTheNodesEndsTheTransition_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("during the push") << u"push"_s;
        QTest::newRow("in the same turn as the push") << u"once"_s;
        QTest::newRow("twice") << u"twice"_s;
        QTest::newRow("search field") << u"search"_s;
        QTest::newRow("node tile") << u"tile"_s;
        QTest::newRow("after the node menu") << u"menu"_s;
        QTest::newRow("opened by Ctrl+F") << u"find"_s;
    }
    void escFromTheNodesEndsTheTransition()
    {
        QFETCH(QString, where);
        showTab(0);
        QVERIFY(tabTo(u"nodeButton"_s));
        if (where == u"find"_s)
            key(Qt::Key_F, Qt::ControlModifier);
        else
            key(Qt::Key_Return);
        QObject *stack = m_harness.stack();
        if (where == u"twice"_s) {
            // Esc held down, then the page again while the pop still moves.
            QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
            key(Qt::Key_Escape);
            key(Qt::Key_Escape);
            Navigator::instance().push(u"ProxyPage"_s);
        }
        if (where != u"once"_s)
            QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
        if (where == u"find"_s)
            QTRY_COMPARE(nameOf(focused()), u"nodeSearch"_s);
        if (where != u"push"_s && where != u"once"_s && where != u"twice"_s && where != u"find"_s) {
            QTRY_VERIFY(!stack->property("busy").toBool());
            key(Qt::Key_F, Qt::ControlModifier);
            QTRY_COMPARE(nameOf(focused()), u"nodeSearch"_s);
            if (where == u"search"_s)
                for (char c : {'h', 'k'})
                    QTest::keyClick(window(), c);
            if (where == u"tile"_s || where == u"menu"_s) {
                key(Qt::Key_Down);
                QTRY_VERIFY(focused() && focused()->objectName() != u"nodeSearch"_s);
            }
            if (where == u"menu"_s) {
                auto *menu = m_harness.currentPage()->findChild<QObject *>(u"nodeMenu"_s);
                QVERIFY(menu);
                key(Qt::Key_Menu);
                QTRY_VERIFY(menu->property("opened").toBool());
                key(Qt::Key_Escape);
                QTRY_VERIFY(!menu->property("visible").toBool());
                QCOMPARE(m_harness.currentPage()->objectName(), u"proxyPage"_s);
            }
        }
        key(Qt::Key_Escape);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QTRY_VERIFY2(!stack->property("busy").toBool(), "the page stack stays busy");
        // The next push runs as usual.
        Navigator::instance().push(u"ProxyPage"_s);
        QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
        QTRY_VERIFY(!stack->property("busy").toBool());
        Navigator::instance().pop();
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QTRY_VERIFY(!stack->property("busy").toBool());
    }

    void escOnTheMainScreenStaysThere()
    {
        key(Qt::Key_Escape);
        QTest::qWait(50);
        QCOMPARE(m_harness.currentPage()->objectName(), u"mainScreen"_s);
    }

    void tabReachesTheAccountControls()
    {
        showTab(2);
        QStringList reached;
        for (int i = 0; i < 30; ++i) {
            key(Qt::Key_Tab);
            reached << nameOf(focused());
        }
        for (const QString &name : {u"theme_light"_s, u"theme_dark"_s, u"theme_system"_s,
                                    u"language_zh_CN"_s, u"language_en_US"_s, u"signOut"_s}) {
            QVERIFY2(reached.contains(name), qPrintable(name + u" not in "_s + reached.join(u", "_s)));
        }
        QVERIFY2(!reached.contains(u"powerButton"_s), qPrintable(reached.join(u", "_s)));
        // Tab order follows the page from top to bottom.
        QVERIFY(reached.indexOf(u"theme_system"_s) < reached.indexOf(u"language_zh_CN"_s));
        QVERIFY(reached.indexOf(u"language_en_US"_s) < reached.indexOf(u"signOut"_s));
    }

    void themeByKeyboard_data()
    {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("dark");
        QTest::newRow("dark by Enter") << u"dark"_s << int(Qt::Key_Return) << true;
        QTest::newRow("light by Space") << u"light"_s << int(Qt::Key_Space) << false;
    }
    void themeByKeyboard()
    {
        QFETCH(QString, choice);
        QFETCH(int, key);
        QFETCH(bool, dark);
        showTab(2);
        QVERIFY(tabTo(u"theme_"_s + choice));
        this->key(key);
        auto &theme = ServiceRegistry::instance().find<ThemeController>();
        QTRY_COMPARE(theme.isDark(), dark);
        QCOMPARE(theme.choice(), choice);
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(dark));
        QVERIFY(find(u"theme_"_s + choice)->property("checked").toBool());
    }

    void languageSwitchesWithoutRestart()
    {
        showTab(2);
        QCOMPARE(find(u"tab0"_s)->property("text").toString(), u"首页"_s);
        QVERIFY(tabTo(u"language_en_US"_s));
        key(Qt::Key_Return);
        QTRY_COMPARE(SettingsStore::instance().getString(u"lan"_s), std::optional<QString>(u"en_US"_s));
        // The texts already drawn change: the tabs, the page heading, the connect page's labels.
        QTRY_COMPARE(find(u"tab0"_s)->property("text").toString(), u"Home"_s);
        QCOMPARE(find(u"tab1"_s)->property("text").toString(), u"Shop"_s);
        QCOMPARE(find(u"signOut"_s)->property("text").toString(), u"Sign out"_s);
        QCOMPARE(find(u"theme_system"_s)->property("text").toString(), u"System"_s);
        QVERIFY(find(u"language_en_US"_s)->property("checked").toBool());
        QVERIFY(!find(u"language_zh_CN"_s)->property("checked").toBool());
    }

    void englishScreensShowNoChinese()
    {
        MyApp::instance().setLanguage(u"en_US"_s);
        for (int index : {0, 1, 2}) {
            showTab(index);
            const QStringList wrong = chineseShown();
            QVERIFY2(wrong.isEmpty(), qPrintable(u"tab %1: "_s.arg(index) + wrong.join(u" | "_s)));
        }
        showTab(0);
        QVERIFY(tabTo(u"nodeButton"_s));
        key(Qt::Key_Return);
        QVERIFY(m_harness.waitForPage(u"proxyPage"_s));
        QTest::qWait(300);
        QStringList wrong = chineseShown();
        QVERIFY2(wrong.isEmpty(), qPrintable(u"nodes: "_s + wrong.join(u" | "_s)));
        key(Qt::Key_Escape);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));

        Navigator::instance().replaceAll(u"LoginPage"_s);
        QVERIFY(m_harness.waitForPage(u"loginPage"_s));
        QTest::qWait(300);
        wrong = chineseShown();
        QVERIFY2(wrong.isEmpty(), qPrintable(u"login: "_s + wrong.join(u" | "_s)));
    }

    void backToChinese()
    {
        MyApp::instance().setLanguage(u"zh_CN"_s);
        Navigator::instance().replaceAll(u"MainScreen"_s);
        QVERIFY(m_harness.waitForPage(u"mainScreen"_s));
        QTRY_COMPARE(find(u"tab0"_s)->property("text").toString(), u"首页"_s);
    }

    void noQmlWarnings()
    {
        QTest::qWait(50);
        QVERIFY2(qmlWarnings().isEmpty(), qPrintable(qmlWarnings().join(u'\n')));
    }

    void cleanupTestCase() { m_harness.stop(); }
};

QTEST_MAIN(TestKeyboardLanguage)
#include "test_keyboard_language.moc"
