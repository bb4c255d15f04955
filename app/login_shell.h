#pragma once

#include "platform/tray.h"
#include "platform/window_manager.h"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>

namespace tavren {

// Shell behaviour of the screens shown before sign-in: the close button hides the window and
// the tray's exit item ends the process at once.
class LoginShell : public QObject, public WindowListener, public TrayListener {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit LoginShell(QObject *parent = nullptr);
    ~LoginShell() override;

    void onWindowClose() override;
    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const QString &key) override;

    // Signs in and hands over to the main screen. Resolves with the empty text on success, else
    // with the text to show.
    Q_INVOKABLE QCoro::QmlTask signIn(const QString &email, const QString &password);

    // The hand-over after a sign-in: window size, the proxy core service started (registered at
    // the first sign-in of the process, init() again on the registered one later), the panel
    // service, then the main screen in place of the login page.
    QCoro::Task<> _navigateToMainScreen();

private:
    QCoro::Task<QString> signInTask(QString email, QString password);
};

} // namespace tavren
