#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQmlEngine>

#include <functional>

namespace tavren {

// The splash screen's staged start: each stage shows a status text and a progress value, then
// the screen replaces the whole navigation stack with the next screen.
class SplashScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString statusText READ statusText NOTIFY stageChanged)
    Q_PROPERTY(double progress READ progress NOTIFY stageChanged)
    Q_PROPERTY(int percent READ percent NOTIFY stageChanged)
    Q_PROPERTY(double barWidth READ barWidth NOTIFY stageChanged)
    Q_PROPERTY(bool shown READ isShown WRITE setShown NOTIFY shownChanged)
public:
    static constexpr double kBarTrackWidth = 200.0;

    explicit SplashScreenState(QObject *parent = nullptr);

    QString statusText() const { return m_statusText; }
    double progress() const { return m_progress; }
    int percent() const { return int(m_progress * 100); }
    double barWidth() const { return kBarTrackWidth * m_progress; }
    bool isShown() const { return m_shown; }
    void setShown(bool shown);

    // Starts the staged initialisation without waiting for it (called when first shown).
    Q_INVOKABLE void start();
    QCoro::Task<> runStages();

    // Names of the screens the splash leads to.
    static inline const QString kMainScreen = QStringLiteral("MainScreen");
    static inline const QString kLoginPage = QStringLiteral("LoginPage");

signals:
    void stageChanged();
    void shownChanged();

private:
    void showStage(const QString &text, double progress);

    QString m_statusText;
    double m_progress = 0.0;
    bool m_shown = true;
    bool m_signedIn = false;
};

} // namespace tavren
