/*
 * Runs SplashScreenState through its start sequence and checks the stages it reports, the calls it
 * makes to the window manager and the navigation it asks for at the end. One fake window manager
 * is installed for the whole run and reset before each test, while each test puts its own start-up
 * coroutine into the shared environment. The stages wait on real timers, so the tests spin the
 * event loop until navigation is requested or a fixed time has passed. Navigation goes through a
 * process-wide Navigator, which is why a spy is made afresh in each test.
 */
#include "support/test_environment.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/testing/fake_platform.h"
#include "shell/splash_screen.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace tavren;
using tavren::test::environment;
using namespace Qt::StringLiterals;

namespace {
// Keeps the window at least at its minimum, as window managers that honour it do, and notes
// the size the window had when it was centred.
class HonouringWindowManager : public FakeWindowManager {
public:
    QSize size{400, 600};
    QSize minimum{400, 600};
    QSize centredAt;

    QCoro::Task<> setSize(QSize wanted) override
    {
        // The minimum in force at this moment counts: with 400x600 still set, a request for
        // 800x500 gives 800x600. Calling setSize before setMinimumSize would therefore fail the
        // size check in stages().
        size = wanted.expandedTo(minimum);
        co_await FakeWindowManager::setSize(wanted);
    }
    QCoro::Task<> setMinimumSize(QSize wanted) override
    {
        minimum = wanted;
        // Each dimension grows on its own: 400x600 under a new minimum of 800x500 becomes 800x600,
        // so a later setSize is still needed to bring the height down to 500.
        size = size.expandedTo(minimum);
        co_await FakeWindowManager::setMinimumSize(wanted);
    }
    QCoro::Task<> center() override
    {
        // Copied at the call, so a resize after centring cannot hide that the window was centred
        // at the wrong size.
        centredAt = size;
        co_await FakeWindowManager::center();
    }
};
} // namespace

class TestSplash : public QObject {
    Q_OBJECT
    HonouringWindowManager m_window;

private slots:
    void initTestCase() { WindowManager::setInstance(&m_window); }
    void init()
    {
        // Assigning in place keeps the address registered in initTestCase() valid and drops the
        // recorded calls, which stages() compares as a whole list.
        m_window = HonouringWindowManager();
        environment().desktop = true;
    }

    void stages_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("desktop");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QList<int>>("percents");
        QTest::addColumn<QList<double>>("bars");
        QTest::addColumn<QStringList>("windowCalls");
        QTest::addColumn<QString>("target");
        const QList<int> percents{20, 50, 70, 80, 100};
        // Each width is twice its percentage, so 20 gives 40 and 100 gives the full 200.
        const QList<double> bars{40, 100, 140, 160, 200};
        const QStringList head{u"初始化基础服务..."_s, u"获取节点配置..."_s, u"启动代理服务..."_s,
                               u"准备界面..."_s};
        QTest::newRow("signed in") << true << true << (head + QStringList{u"高可用启动完成"_s}) << percents
                                   << bars
                                   << QStringList{u"setMinimumSize 800x500"_s, u"setSize 800x500"_s, u"center"_s}
                                   << u"replaceAll MainScreen"_s;
        QTest::newRow("signed out") << false << true << (head + QStringList{u"缓存模式启动完成"_s})
                                    << percents << bars
                                    << QStringList{u"setMinimumSize 400x600"_s, u"setSize 400x600"_s, u"center"_s}
                                    << u"replaceAll LoginPage"_s;
        // Off the desktop the stages and the target stay the same, but no window call may be made.
        QTest::newRow("not desktop") << true << false << (head + QStringList{u"高可用启动完成"_s}) << percents
                                     << bars << QStringList{} << u"replaceAll MainScreen"_s;
    }
    void stages()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, desktop);
        QFETCH(QStringList, texts);
        QFETCH(QList<int>, percents);
        QFETCH(QList<double>, bars);
        QFETCH(QStringList, windowCalls);
        QFETCH(QString, target);
        environment().desktop = desktop;
        environment().startUp = [signedIn]() -> QCoro::Task<bool> { co_return signedIn; };

        SplashScreenState splash;
        QCOMPARE(splash.statusText(), u"正在启动..."_s);
        QCOMPARE(splash.percent(), 0);
        QCOMPARE(splash.barWidth(), 0.0);

        // Filled together on each signal, so the same index in the three lists belongs to the same
        // stage.
        QStringList seenTexts;
        QList<int> seenPercents;
        QList<double> seenBars;
        connect(&splash, &SplashScreenState::stageChanged, this, [&] {
            seenTexts << splash.statusText();
            seenPercents << splash.percent();
            seenBars << splash.barWidth();
        });
        QSignalSpy navigated(&Navigator::instance(), &Navigator::replaceAllRequested);
        QElapsedTimer clock;
        clock.start();
        splash.start();
        QTRY_COMPARE_WITH_TIMEOUT(navigated.count(), 1, 5000);
        QVERIFY2(clock.elapsed() >= 1400, "stages wait 300 + 300 + 500 + 300 ms at least");
        QCOMPARE(seenTexts, texts);
        QCOMPARE(seenPercents, percents);
        // The lists grew together and seenPercents already matched, so at(i) stays in range here.
        for (int i = 0; i < bars.size(); ++i)
            QVERIFY(qFuzzyCompare(seenBars.at(i), bars.at(i)));
        QCOMPARE(m_window.calls, windowCalls);
        if (desktop) {
            // The window ends at the target size, centred at that size.
            const QSize wanted = signedIn ? QSize(800, 500) : QSize(400, 600);
            QCOMPARE(m_window.size, wanted);
            QCOMPARE(m_window.centredAt, wanted);
        }
        QCOMPARE(Navigator::instance().lastRequest(), target);
    }

    // A failing step shows the failure stage, then the whole start runs again after 2 s.
    void failureRetries()
    {
        int attempts = 0;
        environment().startUp = [&attempts]() -> QCoro::Task<bool> {
            if (++attempts == 1)
                throw std::runtime_error("window gone");
            co_return false;
        };
        SplashScreenState splash;
        QStringList seen;
        connect(&splash, &SplashScreenState::stageChanged, this, [&] { seen << splash.statusText(); });
        QSignalSpy navigated(&Navigator::instance(), &Navigator::replaceAllRequested);
        splash.start();
        // The limit has to cover the failed run, the pause of 2 s and a full second run.
        QTRY_COMPARE_WITH_TIMEOUT(navigated.count(), 1, 8000);
        QCOMPARE(attempts, 2);
        QCOMPARE(seen.mid(0, 3),
                 (QStringList{u"初始化基础服务..."_s, u"获取节点配置..."_s, u"初始化失败，请重试"_s}));
        // The first stage comes again, so the retry starts over instead of resuming at the step
        // that failed.
        QCOMPARE(seen.at(3), u"初始化基础服务..."_s);
        QCOMPARE(seen.last(), u"缓存模式启动完成"_s);
    }

    // A screen that is no longer shown neither navigates nor retries.
    void hiddenScreenStops()
    {
        environment().startUp = []() -> QCoro::Task<bool> { co_return true; };
        QSignalSpy navigated(&Navigator::instance(), &Navigator::replaceAllRequested);
        {
            auto *splash = new SplashScreenState;
            splash->start();
            // Shorter than the first wait of 300 ms, so the object is deleted while its start is
            // still pending.
            QTest::qWait(100);
            delete splash;
        }
        SplashScreenState shown;
        shown.start();
        QTest::qWait(600);
        shown.setShown(false);
        // With the 600 ms before, this makes 2100 ms, well past the 1400 ms of waits after which a
        // running start would navigate. The single spy covers both the deleted and the hidden
        // screen.
        QTest::qWait(1500);
        QCOMPARE(navigated.count(), 0);
    }
};

QTEST_MAIN(TestSplash)
#include "test_splash.moc"
