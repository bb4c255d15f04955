/*
 * Lets screens be worked by keyboard, using Qt Quick's class names, properties and accessibility
 * data to handle items without knowing their concrete types. Each call works on the item passed in
 * and keeps no state: activation tries a button's own click before the accessible press action,
 * scrolling climbs the parents, and the search walks down the children.
 */
#include "screen/keyboard_navigation.h"

#include "translation/clash_translation.h"

#include <QAccessible>
#include <QMetaMethod>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

bool isA(const QObject *object, const char *className)
{
    return object && object->inherits(className);
}

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

} // namespace

bool KeyboardNavigation::isTextInput(QQuickItem *item)
{
    return isA(item, "QQuickTextInput") || isA(item, "QQuickTextEdit");
}

bool KeyboardNavigation::activate(QQuickItem *item)
{
    // Text fields are refused so that Enter and Space keep their meaning while typing; disabled or
    // hidden items must not react either.
    if (!item || isTextInput(item) || !item->isEnabled() || !item->isVisible())
        return false;
    const QMetaObject *meta = item->metaObject();
    if (isA(item, "QQuickAbstractButton") && meta->indexOfMethod("click()") >= 0)
        return QMetaObject::invokeMethod(item, "click");
    // Reached by controls that are not buttons. Both the interface and its actions can be null,
    // which counts as nothing to press.
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    QAccessibleActionInterface *actions = iface ? iface->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::pressAction()))
        return false;
    actions->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

void KeyboardNavigation::ensureVisible(QQuickItem *item)
{
    if (!item)
        return;
    for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
        if (!isA(parent, "QQuickFlickable"))
            continue;
        // A list keeps its current row in view by itself.
        if (isA(parent, "QQuickItemView"))
            return;
        // Coordinates are relative to the Flickable's own frame, so 0 is the top edge of what is
        // visible now, not of the content.
        const QRectF box = item->mapRectToItem(parent, QRectF(0, 0, item->width(), item->height()));
        const qreal height = parent->height();
        qreal contentY = parent->property("contentY").toReal();
        const qreal margin = 12;
        // With height 400 and contentY 100, a box ending at 450 moves contentY by 450 - 388 to
        // 162, and one starting at -20 moves it by -32 to 68. The top is tested first, so it wins
        // for an item taller than the view.
        if (box.top() < margin)
            contentY += box.top() - margin;
        else if (box.bottom() > height - margin)
            contentY += box.bottom() - (height - margin);
        else
            return;
        const qreal contentHeight = parent->property("contentHeight").toReal();
        // Keeps the view within its content. The inner max holds the upper bound at 0 when the
        // content is shorter than the view, as clamp needs its bounds in order.
        contentY = std::clamp(contentY, 0.0, std::max(0.0, contentHeight - height));
        parent->setProperty("contentY", contentY);
        return;
    }
}

QQuickItem *KeyboardNavigation::findSearchField(QQuickItem *root)
{
    if (!root)
        return nullptr;
    const QString translated = translate(kSearchName);
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        // The walk is depth first: a child is tested before its own children, and those before its
        // next sibling, so the first match in that order is returned. Hidden fields are passed
        // over.
        if (isTextInput(child) && child->isVisible()) {
            const QString name = child->objectName();
            if (name == u"nodeSearch"_s || name == u"searchField"_s)
                return child;
            const QString spoken = accessibleName(child);
            if (spoken == kSearchName || spoken == translated)
                return child;
        }
        if (QQuickItem *found = findSearchField(child))
            return found;
    }
    return nullptr;
}

} // namespace tavren
