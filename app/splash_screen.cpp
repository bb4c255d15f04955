/*
 * Runs the start-up stages as one detached coroutine that publishes text and progress through
 * stageChanged. It awaits a replaceable start-up function, whose answer picks the desktop window
 * size and the page handed to Navigator. A failure shows a retry message and, two seconds later,
 * begins the whole sequence again.
 */
#include "splash_screen.h"

#include "navigator.h"
#include "platform/desktop.h"
#include "platform/window_manager.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "startup.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tavren {

namespace {
// Built at first use and shared by all instances; a replacement counts for runs that have not
// reached their second stage.
SplashScreen::StartUp &startUpFunction()
{
    static SplashScreen::StartUp startUp = [] { return initAppService(); };
    return startUp;
}
} // namespace

void SplashScreen::setStartUp(StartUp startUp)
{
    startUpFunction() = std::move(startUp);
}

SplashScreen::SplashScreen(QObject *parent) : QObject(parent), m_statusText(u"正在启动..."_s) {}

void SplashScreen::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

void SplashScreen::showStage(const QString &text, double progress)
{
    m_statusText = text;
    m_progress = progress;
    emit stageChanged();
}

void SplashScreen::start()
{
    startDetached(runStages(), "splash stages");
}

QCoro::Task<> SplashScreen::runStages()
{
    // The screen may be gone at any wait; nothing after a wait touches it unless it is alive.
    QPointer<SplashScreen> self(this);
    bool failed = false;
    try {
        showStage(u"初始化基础服务..."_s, 0.2);
        co_await delay(300ms);
        if (!self)
            co_return;
        showStage(u"获取节点配置..."_s, 0.5);
        // Kept in a local until the check below: the screen may be destroyed during this wait, and
        // m_signedIn with it.
        const bool signedIn = co_await startUpFunction()();
        if (!self)
            co_return;
        m_signedIn = signedIn;
        showStage(u"启动代理服务..."_s, 0.7);
        co_await delay(300ms);
        if (!self)
            co_return;
        showStage(u"准备界面..."_s, 0.8);
        if (isDesktop()) {
            const QSize target = m_signedIn ? QSize(800, 500) : QSize(400, 600);
            co_await WindowManager::instance().setSize(target);
            co_await WindowManager::instance().setMinimumSize(target);
        }
        co_await delay(500ms);
        if (!self)
            co_return;
        showStage(m_signedIn ? u"高可用启动完成"_s : u"缓存模式启动完成"_s, 1.0);
        co_await delay(300ms);
        // A screen hidden meanwhile must not replace the navigation stack.
        if (!self || !m_shown)
            co_return;
        Navigator::instance().replaceAll(m_signedIn ? kMainScreen : kLoginPage);
    } catch (...) {
        // co_await is not allowed inside a catch block, so this flag carries the failure to the
        // delayed retry below.
        failed = true;
        consoleLine(u"初始化失败: "_s + describeException(std::current_exception()));
    }
    if (!failed || !self)
        co_return;
    showStage(u"初始化失败，请重试"_s, 0.0);
    co_await delay(2s);
    if (self && m_shown)
        start();
}

} // namespace tavren
