#pragma once

#include "screen/window_behaviour.h"
#include "service/panel/login_result.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

namespace tavren {

class UserService;

// The sign-in screen's logic: sign-in, two-step sign-up, recovery through the web site, the
// offline entry, and the hand-over to the main screen. The form shows what the handlers give
// back: nothing on success, else the text of the error.
class LoginPageState : public QObject, public QQmlParserStatus, public ShellListener {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool offlineOption READ offlineOption NOTIFY offlineOptionChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString handOverError READ handOverError NOTIFY handOverErrorChanged)
public:
    explicit LoginPageState(QObject *parent = nullptr);
    ~LoginPageState() override;

    void classBegin() override {}
    // First show: window and tray listeners, then the update check and the offline probe.
    void componentComplete() override;

    bool offlineOption() const { return m_offlineOption; }
    void setOfflineOption(bool shown);
    bool busy() const { return m_busy; }
    QString handOverError() const { return m_handOverError; }

    // The form's own checks; an empty text means the value passes. Texts through the
    // translation lookup.
    Q_INVOKABLE static QString validateEmail(const QString &email);
    Q_INVOKABLE static QString validatePassword(const QString &password);
    Q_INVOKABLE static QString validateConfirm(const QString &password, const QString &confirmation);
    // Sign-up's own rule, checked on its first step under the password field.
    Q_INVOKABLE static QString validateSignUpPassword(const QString &password);

    // The form's handlers, answered by signals (empty text: success). Every path ends with the
    // signal and `busy` false, so the form is usable again.
    Q_INVOKABLE void authUser(const QString &name, const QString &password);
    Q_INVOKABLE void signupUser(const QString &name, const QString &password, const QVariantMap &additional);
    Q_INVOKABLE void recoverPassword(const QString &name);
    // Run by the form once its success note has been shown.
    Q_INVOKABLE void completeSignIn();
    Q_INVOKABLE void offlineLogin();
    // The hand-over's failure dialog: try again, or leave.
    Q_INVOKABLE void retryHandOver();
    Q_INVOKABLE void quit();

    // The text the form shows for a failed sign-in.
    static QString errorText(const LoginResult &result);

    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const QString &key) override;

signals:
    void offlineOptionChanged();
    void busyChanged();
    void handOverErrorChanged();
    void authFinished(const QString &error);
    void signupFinished(const QString &error);
    // `error` empty: the web site was opened.
    void recoverFinished(const QString &error);
    // The offline probe has decided whether the card shows.
    void offlineProbeFinished();
    // The page has been replaced by the main screen.
    void handedOver();

private:
    QCoro::Task<std::optional<QString>> _authUser(QString name, QString password);
    QCoro::Task<std::optional<QString>> _signupUser(QString name, QString password, QVariantMap additional);
    QCoro::Task<std::optional<QString>> _recoverPassword(QString name);
    QCoro::Task<> _complete();
    QCoro::Task<> _offlineLogin();
    QCoro::Task<> _checkOfflineMode();
    QCoro::Task<bool> _checkNetworkConnection();
    QCoro::Task<> _navigateToMainScreen();

    void setBusy(bool busy);
    void setHandOverError(const QString &error);

    QPointer<UserService> m_userService;
    bool m_offlineOption = false;
    bool m_busy = false;
    QString m_handOverError;
};

} // namespace tavren
