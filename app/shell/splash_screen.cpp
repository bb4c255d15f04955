#include "shell/splash_screen.h"

#include "shell/navigator.h"
#include "platform/desktop.h"
#include "platform/window_manager.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "shell/startup.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tavren {

SplashScreenState::SplashScreenState(QObject *parent) : QObject(parent), m_statusText(u"正在启动..."_s) {}

void SplashScreenState::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

void SplashScreenState::showStage(const QString &text, double progress)
{
    m_statusText = text;
    m_progress = progress;
    emit stageChanged();
}

void SplashScreenState::start()
{
    startDetached(runStages(), "splash stages");
}

QCoro::Task<> SplashScreenState::runStages()
{
    // The screen may be gone at any wait; nothing after a wait touches it unless it is alive.
    QPointer<SplashScreenState> self(this);
    bool failed = false;
    try {
        showStage(u"初始化基础服务..."_s, 0.2);
        co_await delay(300ms);
        if (!self)
            co_return;
        showStage(u"获取节点配置..."_s, 0.5);
        // What starts the services: the environment's, else the real start-up.
        const std::function<QCoro::Task<bool>()> startUp = AppEnvironment::current().startUp;
        bool signedIn = false;
        if (startUp)
            signedIn = co_await startUp();
        else
            signedIn = co_await initAppService();
        if (!self)
            co_return;
        m_signedIn = signedIn;
        showStage(u"启动代理服务..."_s, 0.7);
        co_await delay(300ms);
        if (!self)
            co_return;
        showStage(u"准备界面..."_s, 0.8);
        // The next screen is made during this stage's waits rather than after them.
        Navigator::instance().prepare(m_signedIn ? kMainScreen : kLoginPage);
        if (isDesktop()) {
            // The minimum first: a window manager that honours it would keep the old one's
            // height. Centred at the new size.
            const QSize target = m_signedIn ? QSize(800, 500) : QSize(400, 600);
            co_await WindowManager::instance().setMinimumSize(target);
            co_await WindowManager::instance().setSize(target);
            co_await WindowManager::instance().center();
        }
        co_await delay(500ms);
        if (!self)
            co_return;
        showStage(m_signedIn ? u"高可用启动完成"_s : u"缓存模式启动完成"_s, 1.0);
        co_await delay(300ms);
        if (!self || !m_shown)
            co_return;
        Navigator::instance().replaceAll(m_signedIn ? kMainScreen : kLoginPage);
    } catch (...) {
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
