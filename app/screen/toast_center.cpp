/*
 * Shows queued messages one after another on a single-shot timer. Each timeout calls next(), which
 * takes the oldest entry or, with none left, clears the text. An active timer means that a toast
 * is on screen.
 */
#include "screen/toast_center.h"

namespace tavren {

ToastCenter &ToastCenter::instance()
{
    static ToastCenter *center = new ToastCenter; // lives until the process ends
    return *center;
}

ToastCenter::ToastCenter(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ToastCenter::next);
}

void ToastCenter::show(const QString &text)
{
    showFor(text, kShowMs);
}

void ToastCenter::showFor(const QString &text, int milliseconds)
{
    if (text.isEmpty())
        return;
    m_queue.append({text, milliseconds});
    // With the timer running, the new entry waits for the timeout.
    if (!m_timer.isActive())
        next();
}

void ToastCenter::dismiss()
{
    m_timer.stop();
    next();
}

void ToastCenter::clear()
{
    m_timer.stop();
    m_queue.clear();
    if (!m_text.isEmpty()) {
        m_text.clear();
        emit textChanged();
    }
}

void ToastCenter::next()
{
    QString text;
    if (!m_queue.isEmpty()) {
        const auto [queued, milliseconds] = m_queue.takeFirst();
        text = queued;
        m_timer.start(milliseconds);
    }
    // Only empty after empty is silent: a repeated message is signalled again.
    if (text == m_text && text.isEmpty())
        return;
    m_text = text;
    emit textChanged();
}

} // namespace tavren
