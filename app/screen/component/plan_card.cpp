/*
 * Turns plan records handed over from QML into card texts and into the opening of a plan's page. A
 * press counts itself, waits for the plan's address in a coroutine, then either opens a web view
 * window or emits a signal for the in-app page. Closing a window opened here refreshes plans and
 * subscription at once and asks for the hint dialog shortly after. Three pieces of state, the
 * presses, the open window ids and the hints due, together make up `pending`, so they are changed
 * through changePending, which signals only when the combined answer flips.
 */
#include "screen/component/plan_card.h"

#include "constant/constant.h"
#include "platform/desktop.h"
#include "platform/webview_window.h"
#include "runtime/async.h"
#include "runtime/service_registry.h"
#include "screen/component/subscribe_card.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "translation/clash_translation.h"

#include <QJSValue>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QTimer>

#include <exception>

using namespace Qt::StringLiterals;

namespace tavren {

PlanPrice planPrice(const Plan &plan)
{
    // The stored amounts are hundredths, so 1500 gives "15.0" and 999 gives "9.99"; a monthly
    // price wins when both are present.
    if (plan.month_price)
        return {shortestDecimal(double(*plan.month_price) / 100), u"月付"_s};
    if (plan.onetime_price)
        return {shortestDecimal(double(*plan.onetime_price) / 100), u"一次性"_s};
    return {};
}

QString planContent(const Plan &plan)
{
    QString content = plan.content.value_or(QString());
    return content.remove(u"<br/>"_s);
}

std::optional<QString> currentUserToken()
{
    auto &registry = ServiceRegistry::instance();
    // The service may not be registered yet, and that counts as having no token.
    if (!registry.isRegistered<UserService>())
        return std::nullopt;
    return registry.find<UserService>().getToken();
}

int openPanelWebViewWindow(const QString &url, const std::optional<QString> &token)
{
    WebViewWindowOptions options;
    options.url = QUrl(url);
    options.token = token;
    return WebViewWindows::instance().open(options);
}

PlanCards::PlanCards(QObject *parent) : QObject(parent), m_tokenSource(currentUserToken)
{
    // Both signals come from the shared window facility and carry only an id. A window that ended
    // up in the browser leaves the set without a refresh or a hint, and a later close of the same
    // id is then ignored by windowClosed.
    connect(&WebViewWindows::instance(), &WebViewWindows::closed, this, &PlanCards::windowClosed);
    connect(&WebViewWindows::instance(), &WebViewWindows::openedInBrowser, this,
            [this](int id) { changePending([&] { m_windows.remove(id); }); });
}

PlanCards::~PlanCards() = default;

std::optional<Plan> PlanCards::fromVariant(const QVariant &value)
{
    // From QML a JavaScript object arrives wrapped as a QJSValue.
    const QVariant plain =
        value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
    if (plain.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    // The map goes through JSON text so that Plan::fromJson can read it. The last argument of
    // parse turns exceptions off, so bad text yields a discarded value instead of a throw.
    const QByteArray text = QJsonDocument::fromVariant(plain).toJson(QJsonDocument::Compact);
    return Plan::fromJson(nlohmann::ordered_json::parse(text.constData(), nullptr, false));
}

QString PlanCards::priceText(const QVariant &plan) const
{
    const auto record = fromVariant(plan);
    return record ? planPrice(*record).price : QString();
}

QString PlanCards::periodLabel(const QVariant &plan) const
{
    const auto record = fromVariant(plan);
    return record ? planPrice(*record).label : QString();
}

QString PlanCards::contentText(const QVariant &plan) const
{
    const auto record = fromVariant(plan);
    return record ? planContent(*record) : QString();
}

void PlanCards::press(const QVariant &plan)
{
    const auto record = fromVariant(plan);
    // Without an id there is no address to ask for, so the press ends here before anything is
    // counted.
    if (!record || !record->id) {
        emit shopUnreachable();
        return;
    }
    // Counted before the coroutine starts, so `pending` is already true while the address is
    // awaited; _onPressed takes the count back exactly once.
    changePending([this] { ++m_pressing; });
    startDetached(_onPressed(*record->id), "plan card press");
}

QCoro::Task<std::optional<QString>> PlanCards::getPlanUrl(qint64 planId)
{
    return Constant::getPlanUrl(planId);
}

QCoro::Task<> PlanCards::_onPressed(qint64 planId)
{
    std::optional<QString> url;
    std::exception_ptr failure;
    // A failure is kept rather than let through, because the press count must come down on this
    // path too; otherwise `pending` would stay true for good.
    try {
        auto asked = getPlanUrl(planId);
        url = co_await asked;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !url) {
        emit shopUnreachable();
    } else if (!failure && !isDesktop()) {
        // The page reports its result to _handleWebViewResult.
        emit mobilePageRequested(*url);
    } else if (!failure) {
        _launchDesktopWebView(*url);
    }
    // Only now: the window (desktop) or the page (elsewhere) has taken over, so the shop page
    // is not let go in between.
    changePending([this] { --m_pressing; });
    // Passed on only after the count is settled, so the caller that started the task still learns
    // of the failure.
    if (failure)
        std::rethrow_exception(failure);
}

void PlanCards::_launchDesktopWebView(const QString &url)
{
    // Without a web view the window facility opens the default browser; no dialog follows.
    const int id = openPanelWebViewWindow(url, m_tokenSource ? m_tokenSource() : std::nullopt);
    // Inserted while the press is still counted: `pending` goes from "one press" to "one press,
    // one window" to "one window" and stays true throughout, so no change is signalled in between.
    changePending([&] { m_windows.insert(id); });
}

void PlanCards::windowClosed(int id)
{
    // The facility reports windows opened elsewhere as well; only ids in this set lead to a
    // refresh and a hint.
    if (!m_windows.contains(id))
        return;
    // Both steps sit in one change. Done separately, closing the last window would make `pending`
    // false for a moment and signal it.
    changePending([&] {
        m_windows.remove(id);
        ++m_hintsDue;
    });
    // The payment may have gone through in that window.
    refreshAfterPayment();
    // The timer is bound to this object, so it does not fire once the object is gone. The dialog
    // is requested before the count falls, while `pending` still keeps the shop page there to
    // receive it.
    QTimer::singleShot(100, this, [this] {
        requestDialog(kHintTitle, kHintText);
        changePending([this] { --m_hintsDue; });
    });
}

void PlanCards::requestDialog(const QString &title, const QString &text, bool unlessOpen)
{
    // Hints give way to a dialog already on screen; the payment results pass false and are sent
    // regardless.
    if (unlessOpen && m_dialogOpen)
        return;
    // Marked open only when a screen is there to show it (and, on closing it, to clear the
    // mark): a mark nobody clears would silence every later hint.
    if (!isSignalConnected(QMetaMethod::fromSignal(&PlanCards::dialogRequested)))
        return;
    setDialogOpen(true);
    emit dialogRequested(title, text);
}

void PlanCards::refreshAfterPayment()
{
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<PanelService>())
        registry.find<PanelService>().reloadPlans();
    if (registry.isRegistered<UserService>())
        registry.find<UserService>().refreshSubscribe();
}

bool PlanCards::isCurrentPlan(const QVariant &plan, const QVariant &subscribe) const
{
    const auto record = fromVariant(plan);
    const auto current = SubscribeCards::fromVariant(subscribe);
    // Both ids must be present, so two records that each lack one do not count as a match.
    return record && record->id && current && current->plan_id && *record->id == *current->plan_id;
}

void PlanCards::_handleWebViewResult(int result)
{
    // A network error refreshes too, since the payment may have gone through before it; `unknown`
    // neither refreshes nor opens a dialog.
    if (WebViewResult(result) != WebViewResult::unknown)
        refreshAfterPayment();
    switch (WebViewResult(result)) {
    case WebViewResult::paymentSuccess:
        requestDialog(u"支付成功"_s, translate(u"Payment success, please logout and login again"_s), false);
        break;
    case WebViewResult::networkError:
        requestDialog(u"网络问题"_s, translate(u"Network connection issue, please try again after toggling proxy"_s),
                      false);
        break;
    case WebViewResult::unknown:
        break;
    }
}

void PlanCards::setDialogOpen(bool open)
{
    if (m_dialogOpen == open)
        return;
    m_dialogOpen = open;
    emit dialogOpenChanged();
}

} // namespace tavren
