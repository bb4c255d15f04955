#pragma once

#include <QObject>
#include <QQmlEngine>

namespace tavren {

// Which of the main screen's pages is shown. The user page's subscription card finds it in the
// registry to switch to the shop tab.
class TabController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main screen")
    Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged)
    Q_PROPERTY(int length READ length CONSTANT)
public:
    explicit TabController(int length = 3, QObject *parent = nullptr);

    int index() const { return m_index; }
    int length() const { return m_length; }
    void setIndex(int index);
    // The pages follow with their animation.
    Q_INVOKABLE void animateTo(int index);

signals:
    void indexChanged();

private:
    int m_length;
    int m_index = 0;
};

} // namespace tavren
