#include "platform/testing/fake_platform.h"

#include "runtime/async.h"

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// Gives width and height joined by "x"; a default-constructed QSize reads "-1x-1".
QString sizeText(QSize s)
{
    return QString::number(s.width()) + u'x' + QString::number(s.height());
}
} // namespace

QCoro::Task<> FakeWindowManager::ensureInitialized()
{
    calls << u"ensureInitialized"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::setPreventClose(bool prevent)
{
    preventClose = prevent;
    calls << (prevent ? u"setPreventClose true"_s : u"setPreventClose false"_s);
    co_return;
}

void FakeWindowManager::waitUntilReadyToShow(const WindowOptions &options,
                                             std::function<QCoro::Task<>()> callback)
{
    // The parts come in a fixed order and an unset option adds nothing: a size of 800x500 with
    // centering on gives "waitUntilReadyToShow size 800x500 center".
    QString line = u"waitUntilReadyToShow"_s;
    if (options.size)
        line += u" size "_s + sizeText(*options.size);
    if (options.center)
        line += u" center"_s;
    if (options.minimumSize)
        line += u" minimum "_s + sizeText(*options.minimumSize);
    if (options.backgroundColor)
        line += u" background "_s + options.backgroundColor->name(QColor::HexArgb);
    // Recorded before the callback starts, so the calls the callback makes come after this line.
    calls << line;
    if (callback)
        startDetached(callback(), "ready callback");
}

QCoro::Task<> FakeWindowManager::show()
{
    visible = true;
    calls << u"show"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::hide()
{
    visible = false;
    calls << u"hide"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::focus()
{
    calls << u"focus"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::close()
{
    // Hides regardless of prevent-close and tells no listener; only pressCloseButton looks at that
    // flag.
    visible = false;
    calls << u"close"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::setSize(QSize size)
{
    calls << u"setSize "_s + sizeText(size);
    co_return;
}

QCoro::Task<> FakeWindowManager::setMinimumSize(QSize size)
{
    calls << u"setMinimumSize "_s + sizeText(size);
    co_return;
}

QCoro::Task<> FakeWindowManager::center()
{
    calls << u"center"_s;
    co_return;
}

QCoro::Task<> FakeWindowManager::startDragging()
{
    calls << u"startDragging"_s;
    co_return;
}

void FakeWindowManager::pressCloseButton()
{
    // With prevent-close on, the window stays visible and the listeners decide what happens next.
    if (preventClose)
        emitEvent(&WindowListener::onWindowClose);
    else
        visible = false;
}

QCoro::Task<> FakeTray::setIcon(const QString &asset)
{
    icon = asset;
    calls << u"setIcon "_s + asset;
    co_return;
}

QCoro::Task<> FakeTray::setContextMenu(const std::vector<TrayMenuItem> &items)
{
    menu = items;
    // Only the number of items is recorded, such as "setContextMenu 3"; the items themselves are
    // in the menu field.
    calls << u"setContextMenu "_s + QString::number(items.size());
    co_return;
}

QCoro::Task<> FakeTray::setToolTip(const QString &title, const QString &text)
{
    // Kept in the fields only: a tooltip change adds no line to the call list.
    toolTipTitle = title;
    toolTipText = text;
    co_return;
}

QCoro::Task<> FakeTray::popUpContextMenu()
{
    calls << u"popUpContextMenu"_s;
    co_return;
}

void FakeTray::destroy()
{
    calls << u"destroy"_s;
}

} // namespace tavren
