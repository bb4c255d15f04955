/*
 * Runs the sign-in page: public handlers wrap private coroutines in detached tasks and answer the
 * form with signals that carry an error text, empty on success. A successful sign-in does not
 * leave the page by itself; the form calls completeSignIn(), which initialises the account service
 * and then starts the core and panel services before the main screen replaces the page. Offline
 * entry and retry join the same hand-over. Because the page can be destroyed during any wait,
 * coroutines hold a QPointer to it and test that before touching its members again. The busy flag
 * covers sign-in, sign-up and the hand-over.
 */
#include "screen/page/user/login_page.h"

#include "build_values.h"
#include "constant/constant.h"
#include "shell/navigator.h"
#include "platform/desktop.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "screen/toast_center.h"
#include "screen/url_launcher.h"
#include "screen/window_behaviour.h"
#include "service/clash_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "shell/startup.h"
#include "translation/clash_translation.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QRegularExpression>
#include <QTimer>

#include <memory>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// These texts are kept untranslated and passed through translate() where they are used, because
// namespace constants are built at program start, before a lookup at run time could matter.
const QString kSignInFailedText = u"登录过程中发生错误，请稍后重试"_s;
const QString kSignUpFailedText = u"注册过程中发生错误，请稍后重试"_s;
const QString kNoWebSiteText = u"无法获取官网地址，请稍后重试"_s;

// Carries a result that may come after its waiter gave up.
class LoginRace : public QObject {
    Q_OBJECT
public:
    // Also filled, with a default LoginResult, when the request raised. A reader therefore has to
    // look at `error` first; `result` alone only says that the request has ended.
    std::optional<LoginResult> result;
    std::optional<QString> error; // the request raised instead of answering
signals:
    // Emitted after the fields above are written, so a woken waiter can read them at once. It
    // carries no data, and a late emission with nobody waiting has no effect.
    void done();
};

// Steps 2 and 3 of the hand-over: the core service, then the panel service. Throws when the
// core service cannot be created or started.
QCoro::Task<> startServices()
{
    // Awaited before the panel is looked up, so an exception here skips the panel step and reaches
    // the hand-over's catch block.
    co_await startClashService();
    auto &registry = ServiceRegistry::instance();
    // The panel service is optional: without a registration the hand-over goes on with the core
    // service alone. An exception from its init() still counts as a failed hand-over.
    if (registry.isRegistered<PanelService>()) {
        PanelService &panel = registry.find<PanelService>();
        co_await panel.init();
    }
}
} // namespace

LoginPageState::LoginPageState(QObject *parent) : QObject(parent)
{
    // Without a registered account service the pointer stays null and the page still loads;
    // sign-in, sign-up and offline entry then end in their error texts.
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<UserService>())
        m_userService = &registry.find<UserService>();
    // Without a keyring a sign-in is not kept after exit: said once, as a toast.
    if (m_userService) {
        auto tell = [users = m_userService] {
            if (users && !users->keyringNotice().isEmpty())
                showToast(users->takeKeyringNotice());
        };
        // Connected first and then called once by hand: the call covers a notice that was already
        // there before this page existed, the connection covers later ones. `this` as context ends
        // the connection with the page.
        connect(m_userService, &UserService::keyringNoticeChanged, this, tell);
        tell();
    }
}

LoginPageState::~LoginPageState() = default;

// Runs once QML has set the item's properties. The probe is detached so that the form can be used
// while the network check is still waiting.
void LoginPageState::componentComplete()
{
    listenWhenShown(parent());
    // The update check belongs to the page's UpdateCheck item, started beside this.
    auto probe = [](QPointer<LoginPageState> self) -> QCoro::Task<> {
        co_await self->_checkOfflineMode();
        // Reached also when the probe stopped early or failed, since _checkOfflineMode() catches
        // its own exceptions. The signal means "decided", not "offline".
        if (self)
            emit self->offlineProbeFinished();
    };
    startDetached(probe(this), "offline probe");
}

void LoginPageState::setBusy(bool busy)
{
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void LoginPageState::setOfflineOption(bool shown)
{
    if (m_offlineOption == shown)
        return;
    m_offlineOption = shown;
    emit offlineOptionChanged();
}

void LoginPageState::setHandOverError(const QString &error)
{
    // An unchanged text gives no signal. That is why retryHandOver() clears the text first: a
    // second failure with the same words is then a change again.
    if (m_handOverError == error)
        return;
    m_handOverError = error;
    emit handOverErrorChanged();
}

QString LoginPageState::validateEmail(const QString &email)
{
    static const QRegularExpression pattern(u"^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"_s);
    return pattern.match(email).hasMatch() ? QString() : translate(u"邮箱格式不正确"_s);
}

QString LoginPageState::validatePassword(const QString &password)
{
    // Three characters are enough here, as sign-in has to accept existing passwords; the stricter
    // length belongs to validateSignUpPassword().
    return password.size() > 2 ? QString() : translate(u"密码太短"_s);
}

QString LoginPageState::validateConfirm(const QString &password, const QString &confirmation)
{
    return password == confirmation ? QString() : translate(u"两次输入的密码不一致"_s);
}

QString LoginPageState::validateSignUpPassword(const QString &password)
{
    // The general check goes first, so two characters give "密码太短", three to seven give the text
    // about eight characters, and eight pass.
    if (const QString shortText = validatePassword(password); !shortText.isEmpty())
        return shortText;
    return password.size() < 8 ? translate(u"密码长度不能小于8位"_s) : QString();
}

QString LoginPageState::errorText(const LoginResult &result)
{
    if (result.isSuccess)
        return QString();
    // A message carried by the result wins over the text for its error type; the type is consulted
    // only when there is no message.
    if (result.message)
        return translate(*result.message);
    if (result.errorType) {
        // No default label, so compilers can point out an enumerator that was added without a
        // text. A value that matches no case falls through to the general text below.
        switch (*result.errorType) {
        case LoginErrorType::invalidCredentials:
            return translate(u"用户名或密码错误，请检查后重试"_s);
        case LoginErrorType::networkError:
            return translate(u"网络连接失败，请检查网络设置"_s);
        case LoginErrorType::serverError:
            return translate(u"服务器暂时不可用，请稍后重试"_s);
        case LoginErrorType::accountDisabled:
            return translate(u"账户已被禁用，请联系客服"_s);
        case LoginErrorType::timeout:
            return translate(u"请求超时，请检查网络连接"_s);
        case LoginErrorType::unknown:
            return translate(u"登录失败，请稍后重试"_s);
        }
    }
    return translate(u"登录失败，请稍后重试"_s);
}

void LoginPageState::authUser(const QString &name, const QString &password)
{
    // The lambda captures nothing and takes its data as parameters by value: parameters are copied
    // into the coroutine frame, while captures would die with the lambda object at the end of
    // authUser().
    auto run = [](QPointer<LoginPageState> self, QString name, QString password) -> QCoro::Task<> {
        self->setBusy(true);
        std::optional<QString> error;
        try {
            error = co_await self->_authUser(name, password);
        } catch (...) {
            // _authUser catches its own errors; this keeps the form usable whatever happens.
            qCCritical(lcLogin).noquote() << u"登录异常 "_s + describeException(std::current_exception());
            error = translate(kSignInFailedText);
        }
        // With the page gone there is no form left to answer, so neither the flag nor the signal
        // is touched.
        if (!self)
            co_return;
        // Cleared before the signal: a handler may start the hand-over at once, which sets busy
        // again, and clearing it afterwards would undo that.
        self->setBusy(false);
        emit self->authFinished(error.value_or(QString()));
    };
    startDetached(run(this, name, password), "sign-in");
}

// Gives nothing on success, else a translated text for the form. Name and password are taken by
// value because the coroutine outlives the caller's references once it suspends.
QCoro::Task<std::optional<QString>> LoginPageState::_authUser(QString name, QString password)
{
    consoleLine(u"Name: "_s + name);
    try {
        if (!m_userService)
            throw std::runtime_error("no account service");
        // The request keeps running after the limit; its late answer is dropped.
        auto race = std::make_shared<LoginRace>();
        // The request and the waiter share ownership of the race object, so whichever ends last
        // frees it, and an answer after the limit still has somewhere to go.
        auto attempt = [](QPointer<UserService> users, std::shared_ptr<LoginRace> race, QString name,
                          QString password) -> QCoro::Task<> {
            LoginResult result;
            try {
                result = co_await users->login(name, password);
            } catch (...) {
                // Not the raw text (no panel address, ...): the form says sign-in went wrong.
                race->error = describeException(std::current_exception());
            }
            race->result = result;
            // Comes last, because the waiter may resume from inside this emission.
            emit race->done();
        };
        startDetached(attempt(m_userService, race, name, password), "login request");
        // A request that ends without suspending has already emitted done() by now. Waiting for it
        // then would miss the signal and sit out the whole limit.
        if (!race->result) {
            const std::chrono::milliseconds limit = AppEnvironment::current().loginTimeLimit;
            const auto signalled = co_await qCoro(race.get(), &LoginRace::done, limit);
            // Whether the signal or the limit ended the wait is read from the race object below,
            // not from this value.
            Q_UNUSED(signalled);
        }
        // Tested before the result, which a raised request fills too. The rethrow leads to the
        // catch below, so the details go to the log and the form gets the general text.
        if (race->error)
            throw std::runtime_error(race->error->toStdString());
        LoginResult result;
        // Still empty after the wait means the limit passed, which is turned into an ordinary
        // failed result.
        if (race->result) {
            result = *race->result;
        } else {
            qCWarning(lcLogin).noquote() << u"登录请求超时"_s;
            result = LoginResult::failure(u"网络连接超时，请检查网络设置或稍后重试"_s, LoginErrorType::timeout);
        }
        if (result.isSuccess)
            co_return std::nullopt;
        co_return errorText(result);
    } catch (...) {
        qCCritical(lcLogin).noquote() << u"登录异常 "_s + describeException(std::current_exception());
        co_return translate(kSignInFailedText);
    }
}

void LoginPageState::signupUser(const QString &name, const QString &password, const QVariantMap &additional)
{
    // Built like the wrapper in authUser(): copies as parameters, busy cleared before the signal,
    // silence when the page is gone.
    auto run = [](QPointer<LoginPageState> self, QString name, QString password, QVariantMap additional) -> QCoro::Task<> {
        self->setBusy(true);
        std::optional<QString> error;
        try {
            error = co_await self->_signupUser(name, password, additional);
        } catch (...) {
            qCCritical(lcLogin).noquote() << u"注册异常 "_s + describeException(std::current_exception());
            error = translate(kSignUpFailedText);
        }
        if (!self)
            co_return;
        self->setBusy(false);
        emit self->signupFinished(error.value_or(QString()));
    };
    startDetached(run(this, name, password, additional), "sign-up");
}

QCoro::Task<std::optional<QString>> LoginPageState::_signupUser(QString name, QString password, QVariantMap additional)
{
    QStringList fields;
    for (auto it = additional.cbegin(); it != additional.cend(); ++it)
        fields.append(it.key() + u": "_s + it.value().toString());
    consoleLine(u"Signup Name: "_s + name + u", additional: {"_s + fields.join(u", "_s) + u"}"_s);
    co_await delay(std::chrono::milliseconds(0));
    // A missing key gives an empty string, so signing up without an invite code passes an empty
    // one on.
    const QString inviteCode = additional.value(u"inviteCode"_s).toString();
    consoleLine(u"email: "_s + name + u", inviteCode: "_s + inviteCode);
    // Repeats the form's rule of eight characters, so a shorter password sends no request even if
    // the form's check was skipped.
    if (password.size() < 8)
        co_return translate(u"密码长度不能小于8位"_s);
    QPointer<UserService> users = m_userService;
    std::optional<QString> registerError;
    try {
        if (!users)
            throw std::runtime_error("no account service");
        // Raises when no panel address is known or the error answer is not JSON.
        registerError = co_await users->registerUser(name, password, inviteCode);
    } catch (...) {
        qCCritical(lcLogin).noquote() << u"注册异常 "_s + describeException(std::current_exception());
        co_return translate(kSignUpFailedText);
    }
    // A refused registration ends here with the service's own text, and no sign-in is tried.
    if (registerError)
        co_return registerError;
    // Sign-up includes signing in with the same data. If only this second step fails,
    // signupFinished carries the sign-in error although the account has been registered.
    const std::optional<QString> signInError = co_await _authUser(name, password);
    co_return signInError;
}

void LoginPageState::recoverPassword(const QString &name)
{
    // Recovery leaves busy alone, unlike sign-in and sign-up.
    auto run = [](QPointer<LoginPageState> self, QString name) -> QCoro::Task<> {
        std::optional<QString> error;
        try {
            error = co_await self->_recoverPassword(name);
        } catch (...) {
            qCCritical(lcLogin).noquote() << u"找回密码异常 "_s + describeException(std::current_exception());
            error = translate(kNoWebSiteText);
            // _recoverPassword() shows its own toast when no address is known and then returns
            // normally, so this one appears only for exceptions and the user does not get two.
            showToast(*error);
        }
        if (self)
            emit self->recoverFinished(error.value_or(QString()));
    };
    startDetached(run(this, name), "recovery");
}

QCoro::Task<std::optional<QString>> LoginPageState::_recoverPassword(QString name)
{
    // The name is only logged; recovery itself happens on the web site, which is opened without
    // it.
    consoleLine(u"Name: "_s + name);
    co_await delay(std::chrono::milliseconds(0));
    const std::optional<QString> webUrl = co_await Constant::getWebUrl();
    if (!webUrl) {
        // The only note the user gets: the form shows no success after it.
        const QString text = translate(kNoWebSiteText);
        showToast(text);
        co_return text;
    }
    const QUrl url(*webUrl);
    co_await launchUrl(url);
    co_return std::nullopt;
}

void LoginPageState::completeSignIn()
{
    startDetached(_complete(), "sign-in completion");
}

QCoro::Task<> LoginPageState::_complete()
{
    QPointer<LoginPageState> self(this);
    QPointer<UserService> users = m_userService;
    if (users)
        co_await users->init();
    // The page may have been destroyed during init(); the hand-over is a member coroutine and
    // needs it alive.
    if (self)
        co_await _navigateToMainScreen();
}

void LoginPageState::retryHandOver()
{
    setHandOverError(QString());
    startDetached(_navigateToMainScreen(), "hand-over");
}

void LoginPageState::quit()
{
    AppEnvironment::current().exitProcess(0);
}

QCoro::Task<> LoginPageState::_navigateToMainScreen()
{
    QPointer<LoginPageState> self(this);
    // The window takes the main screen's size before the services start; the failure branch below
    // puts back the sign-in size.
    if (isDesktop()) {
        auto &window = WindowManager::instance();
        startDetached(window.setMinimumSize(QSize(800, 500)), "minimum size");
        startDetached(window.setSize(QSize(800, 500)), "size");
        startDetached(window.center(), "center");
    }
    setBusy(true);
    try {
        // Copied: the environment may be replaced while the services start.
        const std::function<QCoro::Task<>()> starter = AppEnvironment::current().startServices;
        // A starter set in the environment replaces the default steps entirely; an empty one
        // selects startServices().
        if (starter)
            co_await starter();
        else
            co_await startServices();
    } catch (...) {
        // Not left to a dead main screen: the page says the proxy service did not start.
        const QString error = describeException(std::current_exception());
        // Logged before the page is tested, so the failure is on record even if nobody is left to
        // see it.
        qCCritical(lcLogin).noquote() << u"proxy service not started: "_s + error;
        if (!self)
            co_return;
        setBusy(false);
        if (isDesktop()) {
            auto &window = WindowManager::instance();
            // The minimum goes down before the size: 400 wide would lie below the minimum of 800
            // set above.
            startDetached(window.setMinimumSize(QSize(400, 600)), "minimum size");
            startDetached(window.setSize(QSize(400, 600)), "size");
        }
        setHandOverError(translate(u"代理服务无法启动: "_s) + error);
        co_return;
    }
    if (!self) {
        qCCritical(lcLogin).noquote() << u"not mounted"_s;
        co_return;
    }
    setBusy(false);
    Navigator::instance().replaceAll(u"MainScreen"_s);
    emit handedOver();
}

void LoginPageState::offlineLogin()
{
    startDetached(_offlineLogin(), "offline sign-in");
}

QCoro::Task<> LoginPageState::_offlineLogin()
{
    QPointer<LoginPageState> self(this);
    QPointer<UserService> users = m_userService;
    try {
        if (!users)
            throw std::runtime_error("no account service");
        // Order matters: the remembered answer is dropped, the service is initialised again, and
        // only then is isLogin() asked.
        users->clearCachedIsLogin();
        co_await users->init();
        // Tested again because the service may have gone during init(); that counts as not signed
        // in.
        const bool signedIn = users ? co_await users->isLogin() : false;
        if (!self)
            co_return;
        // A service that fails to start is handled inside the hand-over and shown through
        // handOverError, so it does not reach the offline toast below.
        if (signedIn)
            co_await _navigateToMainScreen();
        else
            showToast(translate(u"离线登录失败，缓存数据不完整"_s));
    } catch (...) {
        const QString error = describeException(std::current_exception());
        qCCritical(lcLogin).noquote() << u"离线登录失败 "_s + error;
        showToast(translate(u"离线登录失败: "_s) + error);
    }
}

QCoro::Task<> LoginPageState::_checkOfflineMode()
{
    QPointer<LoginPageState> self(this);
    try {
        // Read before the first wait, while the page is certain to exist; a missing service counts
        // as no token.
        const std::optional<QString> token = m_userService ? m_userService->getToken() : std::nullopt;
        auto &registry = ServiceRegistry::instance();
        std::optional<Subscribe> cached;
        if (registry.isRegistered<SubscriptionCacheService>())
            cached = co_await registry.find<SubscriptionCacheService>().getCachedSubscribeInfo();
        // Offline use needs both a non-empty token and a cached subscription. Lacking either, the
        // option stays hidden and no network request is made.
        if (!self || !token || token->isEmpty() || !cached)
            co_return;
        const bool reachable = co_await _checkNetworkConnection();
        if (!self)
            co_return;
        if (reachable) {
            qCInfo(lcLogin).noquote() << u"网络连接正常，不显示离线选项"_s;
        } else {
            // The one place in the probe that changes the option; an exception leaves it as it
            // was.
            setOfflineOption(true);
            qCInfo(lcLogin).noquote() << u"网络连接失败，显示离线使用选项"_s;
        }
    } catch (...) {
        qCWarning(lcLogin).noquote() << u"检查离线模式失败: "_s + describeException(std::current_exception());
    }
}

QCoro::Task<bool> LoginPageState::_checkNetworkConnection()
{
    HttpClientOptions options;
    options.headers = {{"User-Agent", "Mozilla/5.0"}};
    options.connectTimeout = std::chrono::milliseconds(3000);
    options.receiveTimeout = std::chrono::milliseconds(3000);
    HttpClient client(options);
    // An address from the environment takes precedence over the one set at build time.
    const QUrl url(AppEnvironment::current().connectivityUrl.value_or(QString::fromUtf8(build::connectivityUrl)));
    HttpRequest request;
    request.url = url;
    const HttpResult result = co_await client.trySend(request);
    // trySend() hands a failed request back in the result, so this is tested before the response
    // is read.
    if (result.error) {
        qCWarning(lcLogin).noquote() << u"网络连接检测失败: "_s + result.error->toString();
        co_return false;
    }
    // Only status 200 counts as reachable. A server answering 204 or 503 gives false, and the
    // offline option is then shown.
    co_return result.response->status == 200;
}

void LoginPageState::onTrayIconRightMouseDown()
{
    startDetached(Tray::instance().popUpContextMenu(), "tray menu");
}

void LoginPageState::onTrayMenuItemClick(const QString &key)
{
    if (key != u"exit"_s)
        return;
    // Closing the window is awaited before the process exits, so the exit cannot overtake it.
    auto exit = []() -> QCoro::Task<> {
        co_await WindowManager::instance().close();
        AppEnvironment::current().exitProcess(0);
    };
    startDetached(exit(), "exit");
}

} // namespace tavren

#include "login_page.moc"
