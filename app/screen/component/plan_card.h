#pragma once

#include "bean/sub_plan.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace tavren {

// How a plan card shows its price: "month_price", else "onetime_price", in hundredths.
struct PlanPrice {
    QString price; // "15.0", "9.99"; empty when the plan has neither price
    QString label; // "月付" or "一次性"
};
PlanPrice planPrice(const Plan &plan);
// The plan's "content" as plain text, every "<br/>" removed.
QString planContent(const Plan &plan);

// The result of the in-app web view page.
enum class WebViewResult { paymentSuccess, networkError, unknown };

// The plan cards' behaviour: a press opens the plan's page in a web view window (desktop) or in
// the in-app page (elsewhere); a closed window brings the hint dialog, once, unless a dialog is
// already open.
class PlanCards : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Set by the screens while one of their dialogs is open.
    Q_PROPERTY(bool dialogOpen READ dialogOpen WRITE setDialogOpen NOTIFY dialogOpenChanged)
    // A press waits for its plan's address, a plan window is open or its hint is still to come:
    // the shop page, which shows what follows, must stay while this is true.
    Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)

public:
    enum Result { PaymentSuccess = int(WebViewResult::paymentSuccess), NetworkError, Unknown };
    Q_ENUM(Result)

    explicit PlanCards(QObject *parent = nullptr);
    ~PlanCards() override;

    Q_INVOKABLE QString priceText(const QVariant &plan) const;
    Q_INVOKABLE QString periodLabel(const QVariant &plan) const;
    Q_INVOKABLE QString contentText(const QVariant &plan) const;

    // A press on a card.
    Q_INVOKABLE void press(const QVariant &plan);
    static QCoro::Task<std::optional<QString>> getPlanUrl(qint64 planId);
    Q_INVOKABLE void _handleWebViewResult(int result);
    // Whether `plan` is the one the subscription record names.
    Q_INVOKABLE bool isCurrentPlan(const QVariant &plan, const QVariant &subscribe) const;
    // The plans and the subscription asked for again (after a payment window or page).
    static void refreshAfterPayment();

    bool dialogOpen() const { return m_dialogOpen; }
    void setDialogOpen(bool open);
    bool pending() const { return m_pressing > 0 || !m_windows.isEmpty() || m_hintsDue > 0; }

    // Where the token comes from; tests replace the account service.
    using TokenSource = std::function<std::optional<QString>()>;
    void setTokenSource(TokenSource source) { m_tokenSource = std::move(source); }

    static std::optional<Plan> fromVariant(const QVariant &value);

    static inline const QString kHintTitle = QStringLiteral("提示");
    static inline const QString kHintText =
        QStringLiteral("如果支付成功，请重新登录以使用最新订阅。如果页面没有正常加载，请尝试开/关代理后重试。");

signals:
    void dialogOpenChanged();
    void pendingChanged();
    // A dialog with one "OK" button; the screen shows it and clears dialogOpen when it closes
    // (or goes away). Not sent, and dialogOpen left alone, while no screen listens.
    void dialogRequested(const QString &title, const QString &text);
    // The in-app page (not on the desktop) with the plan's address.
    void mobilePageRequested(const QString &url);
    // The plan page cannot be built now (no API address).
    void shopUnreachable();

private:
    QCoro::Task<> _onPressed(qint64 planId);
    void _launchDesktopWebView(const QString &url);
    void windowClosed(int id);
    void requestDialog(const QString &title, const QString &text, bool unlessOpen = true);

    // Runs `change` and tells whether `pending` moved.
    template<typename Change>
    void changePending(Change change)
    {
        const bool before = pending();
        change();
        if (pending() != before)
            emit pendingChanged();
    }

    QSet<int> m_windows; // the web view windows this shop opened
    int m_pressing = 0;  // presses waiting for their plan's address
    int m_hintsDue = 0;  // closed windows whose hint is still to come
    bool m_dialogOpen = false;
    TokenSource m_tokenSource;
};

// The signed-in user's token from the account service; absent when there is none.
std::optional<QString> currentUserToken();
// Opens a panel page in a desktop web view window with the user's token; gives the window's id.
int openPanelWebViewWindow(const QString &url, const std::optional<QString> &token);

} // namespace tavren
