#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

namespace tavren {

// The avatar service's picture for an e-mail: base + the e-mail as one percent-encoded path
// segment + ".png". Empty when there is no e-mail yet.
QUrl avatarUrl(const QString &base, const QString &email);

// The user page's actions: the panel tiles and sign-out.
class UserPageActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool signingOut READ signingOut NOTIFY signingOutChanged)

public:
    using QObject::QObject;

    Q_INVOKABLE QUrl avatar(const QString &email) const;
    // A tile's press: nothing while the address is absent; a web view window on the desktop
    // (the default browser when there is none); the in-app page elsewhere.
    Q_INVOKABLE void launchUrl(const QString &url);

    // "退出登录": signs out, sizes the window for the login page and shows it in place of the
    // main screen.
    Q_INVOKABLE void signOut();
    bool signingOut() const { return m_signingOut; }

signals:
    void mobilePageRequested(const QString &url);
    void signingOutChanged();

private:
    QCoro::Task<> _signOut();

    bool m_signingOut = false;
};

} // namespace tavren
