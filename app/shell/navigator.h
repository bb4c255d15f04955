#pragma once

#include <QObject>
#include <QVariantMap>

namespace tavren {

// The navigation facility behind the root's StackView. Pages pushed through push() are page
// routes: what gets registered while such a page is current goes away with the page.
class Navigator : public QObject {
    Q_OBJECT
public:
    static Navigator &instance();

    Q_INVOKABLE void push(const QString &page, const QVariantMap &properties = {});
    Q_INVOKABLE void pop();
    Q_INVOKABLE void replaceAll(const QString &page, const QVariantMap &properties = {});
    // A hint that `page` comes next through replaceAll(): the root may make it ahead, out of
    // sight, so the replace itself only shows it. Changes no navigation.
    Q_INVOKABLE void prepare(const QString &page);

    // Called by the StackView when a page routed with `scope` is gone.
    Q_INVOKABLE void pageRemoved(int scope);

    QString lastRequest() const { return m_lastRequest; }

signals:
    void pushRequested(const QString &page, const QVariantMap &properties, int scope);
    void popRequested();
    void replaceAllRequested(const QString &page, const QVariantMap &properties);
    void prepareRequested(const QString &page);

private:
    QList<int> m_scopes;
    QString m_lastRequest;
};

} // namespace tavren
