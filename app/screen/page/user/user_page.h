#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

namespace tavren {

// The avatar service's picture for an e-mail: base + the e-mail as one percent-encoded path
// segment + ".png". Empty when there is no e-mail yet.
QUrl avatarUrl(const QString &base, const QString &email);

// The user page's actions: the panel tiles and sign-out.
class UserPageController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(UserPageActions)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QUrl avatar(const QString &email) const;
    // A tile's press: nothing while the address is absent; a web view window on the desktop
    // (the default browser when there is none); the in-app page elsewhere.
    Q_INVOKABLE void launchUrl(const QString &url);

signals:
    void mobilePageRequested(const QString &url);
};

} // namespace tavren
