#pragma once

#include <QCoroTask>
#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QStringList>

namespace tavren {

// The version check the login and connect pages run once when first shown: when a newer
// client and its download address are known, the page shows the update dialog.
class UpdateCheck : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool dialogShown READ dialogShown NOTIFY dialogShownChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString text READ text CONSTANT)
    Q_PROPERTY(QStringList buttons READ buttons CONSTANT)
    // The login page also logs its own version before comparing.
    Q_PROPERTY(bool loginPage MEMBER m_loginPage)
public:
    explicit UpdateCheck(QObject *parent = nullptr);

    bool dialogShown() const { return m_dialogShown; }
    QString downloadUrl() const { return m_downloadUrl; }
    QString title() const;
    QString text() const;
    QStringList buttons() const;

    // Starts the check without waiting for it.
    Q_INVOKABLE void start();
    QCoro::Task<> _checkUpdate();
    // A press on the dialog's button `index` ("下次再说", "立即更新").
    Q_INVOKABLE void choose(int index);
    QCoro::Task<> _choose(int index);

signals:
    void dialogShownChanged();

private:
    const QLoggingCategory &log() const;
    void setDialogShown(bool shown);

    bool m_loginPage = false;
    bool m_dialogShown = false;
    QString m_downloadUrl;
};

} // namespace tavren
