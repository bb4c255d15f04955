#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QStringList>
#include <QTimer>

namespace tavren {

// Short messages at the bottom of the window, one at a time: a toast asked for while another is
// shown waits its turn.
class ToastCenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY textChanged)
public:
    static constexpr int kShowMs = 2000;

    static ToastCenter &instance();
    explicit ToastCenter(QObject *parent = nullptr);

    QString text() const { return m_text; }
    bool shown() const { return !m_text.isEmpty(); }
    int pending() const { return int(m_queue.size()); }

    Q_INVOKABLE void show(const QString &text);
    Q_INVOKABLE void showFor(const QString &text, int milliseconds);
    // Ends the shown toast early (a tap on it) and moves on to the next.
    Q_INVOKABLE void dismiss();
    // Forgets everything (tests).
    void clear();

signals:
    void textChanged();

private:
    void next();

    QString m_text;
    QList<QPair<QString, int>> m_queue;
    QTimer m_timer;
};

// Shorthand for controllers.
inline void showToast(const QString &text)
{
    ToastCenter::instance().show(text);
}

} // namespace tavren
