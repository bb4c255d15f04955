/*
 * Ties window and tray events to hiding, showing or leaving the app, and carries a sign-in through
 * to the main screen. signIn wraps signInTask for QML; that coroutine logs in, initialises the
 * user service and awaits _navigateToMainScreen, turning an exception from any of these steps into
 * the text it resolves with. Services are looked up in ServiceRegistry, so they outlast this page,
 * which may disappear while the hand-over is still waiting.
 */
#include "login_shell.h"

#include "navigator.h"
#include "platform/desktop.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "screen/controller/clash_service_handle.h"
#include "service/clash_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "splash_screen.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSize>

using namespace Qt::StringLiterals;

namespace tavren {

LoginShell::LoginShell(QObject *parent) : QObject(parent)
{
    if (!isDesktop())
        return;
    WindowManager::instance().addListener(this);
    Tray::instance().addListener(this);
}

LoginShell::~LoginShell()
{
    // Mirrors the constructor's platform check, so the listeners are removed exactly where they
    // were added.
    if (!isDesktop())
        return;
    WindowManager::instance().removeListener(this);
    Tray::instance().removeListener(this);
}

void LoginShell::onWindowClose()
{
    startDetached(WindowManager::instance().hide(), "hide window");
}

void LoginShell::onTrayIconMouseDown()
{
    startDetached(WindowManager::instance().show(), "show window");
}

void LoginShell::onTrayIconRightMouseDown()
{
    startDetached(Tray::instance().popUpContextMenu(), "tray menu");
}

void LoginShell::onTrayMenuItemClick(const QString &key)
{
    if (key == u"exit"_s)
        QCoreApplication::exit(0);
}

QCoro::QmlTask LoginShell::signIn(const QString &email, const QString &password)
{
    return signInTask(email, password);
}

// Takes both texts by value: the coroutine frame then owns them across every suspension, whatever
// happens to the caller's strings.
QCoro::Task<QString> LoginShell::signInTask(QString email, QString password)
{
    try {
        auto &users = ServiceRegistry::instance().find<UserService>();
        const LoginResult result = co_await users.login(email, password);
        // A refused login is no exception: its message, or the fallback text, ends the task before
        // any further service is initialised.
        if (!result.isSuccess)
            co_return result.message.value_or(u"登录失败"_s);
        co_await users.init();
        co_await _navigateToMainScreen();
        co_return QString();
    } catch (...) {
        const QString error = describeException(std::current_exception());
        qCCritical(lcLogin).noquote() << u"sign-in failed: "_s + error;
        co_return error;
    }
}

QCoro::Task<> LoginShell::_navigateToMainScreen()
{
    QPointer<LoginShell> self(this);
    if (isDesktop()) {
        auto &window = WindowManager::instance();
        const QSize size(800, 500);
        // The window calls are started without being awaited, so the services below do not wait
        // for the resize.
        startDetached(window.setMinimumSize(size), "window minimum size");
        startDetached(window.setSize(size), "window size");
        startDetached(window.center(), "centre window");
    }
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<ClashService>()) {
        co_await registry.find<ClashService>().init();
    } else {
        std::unique_ptr<ClashService> created;
        try {
            created = std::make_unique<ClashService>(registry.find<SubscriptionCacheService>());
        } catch (...) {
            // Without the core library there is no service to register: the main screen shows
            // without one.
            qCCritical(lcLogin).noquote()
                << u"init clash service error: "_s + describeException(std::current_exception());
        }
        if (created) {
            // `created` is captured by reference and stays valid because this frame is suspended
            // on putAsync. The service is handed over only after its init() has finished.
            std::function<QCoro::Task<std::unique_ptr<ClashService>>()> start =
                [&created]() -> QCoro::Task<std::unique_ptr<ClashService>> {
                co_await created->init();
                co_return std::move(created);
            };
            auto *clash = co_await registry.putAsync<ClashService>(std::move(start));
            ClashServiceHandle::instance().setService(clash);
        }
    }
    co_await registry.find<PanelService>().init();
    // The page may have gone during the waits above. Leaving here is not an error for signInTask,
    // which still resolves with the empty text.
    if (!self) {
        qCCritical(lcLogin) << "not mounted";
        co_return;
    }
    Navigator::instance().replaceAll(SplashScreen::kMainScreen);
}

} // namespace tavren
