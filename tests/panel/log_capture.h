#pragma once

// Collects every log line written while it lives (and still passes them on to QtTest), so a
// test can check that no line carries a secret.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tavren::test {

class LogCapture {
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }
    // The lines that contain `needle` (empty when none does).
    QStringList linesWith(const QString &needle) const
    {
        QStringList found;
        for (const QString &line : lines()) {
            if (line.contains(needle))
                found.append(line);
        }
        return found;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (LogCapture *self = s_current) {
            {
                QMutexLocker lock(&self->m_mutex);
                self->m_lines.append(QString::fromUtf8(context.category ? context.category : "") +
                                     QStringLiteral(": ") + message);
            }
            if (self->m_previous)
                self->m_previous(type, context, message);
        }
    }

    inline static LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

} // namespace tavren::test
