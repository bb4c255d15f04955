#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>

namespace tavren {

// What the screens share for use by keyboard alone: Enter (and Space where a control does not
// take it itself) acts on the focused control as a click does, focus moved by Tab scrolls into
// view, and Ctrl+F finds the node search field.
class KeyboardNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    static inline const QString kSearchName = QStringLiteral("搜索节点");

    // A click on a button (click()), otherwise the item's accessible press action, which every
    // control of ours answers like a click. False for text fields and items with no action.
    Q_INVOKABLE static bool activate(QQuickItem *item);
    // Scrolls the nearest Flickable around `item` so that the item is inside its view.
    Q_INVOKABLE static void ensureVisible(QQuickItem *item);
    // The node search field under `root`: objectName "nodeSearch" or "searchField", or the
    // accessible name "搜索节点" (or its translation); null when there is none.
    Q_INVOKABLE static QQuickItem *findSearchField(QQuickItem *root);
    Q_INVOKABLE static bool isTextInput(QQuickItem *item);
};

} // namespace tavren
