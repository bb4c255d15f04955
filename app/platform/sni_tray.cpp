/*
 * Puts a tray icon and its menu on the session bus and lets the desktop's tray host draw them. The
 * setters on SniTray store icon, menu and tooltip state, export two bus objects on first use and
 * emit a change signal; the host then reads the state back through the adaptors, which hold none
 * of their own. Clicks travel the other way: the adaptors take the host's calls and pass them to
 * the tray's listeners through zero-delay timers. A small helper object follows the watcher
 * service, so the item is registered again when that service restarts. destroy() takes the bus
 * side down but keeps the stored state, and a later setter exports it afresh.
 */
#include "platform/sni_tray.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QTimer>
#include <QtEndian>

using namespace Qt::StringLiterals;

// ---- wire types ----------------------------------------------------------------------------

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::Pixmap &value)
{
    // The order of the fields is the wire signature, (iiay), so the reader below has to take them
    // in the same order.
    arg.beginStructure();
    arg << value.width << value.height << value.bytes;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::Pixmap &value)
{
    arg.beginStructure();
    arg >> value.width >> value.height >> value.bytes;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::ToolTip &value)
{
    arg.beginStructure();
    // The pixmap list is streamed as an array through the Pixmap operators above. It is sent even
    // when empty, because the signature has a fixed place for it.
    arg << value.iconName << value.pixmaps << value.title << value.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::ToolTip &value)
{
    arg.beginStructure();
    arg >> value.iconName >> value.pixmaps >> value.title >> value.text;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuLayout &value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    // A D-Bus signature cannot refer to itself, so children travel as variants, each wrapping
    // another layout structure. Naming the element type up front gives the array the signature
    // "av" even when there are no children.
    arg.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const auto &child : value.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuLayout &value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    // The target may already hold children; without clearing, the decoded ones would be appended
    // to them.
    value.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        tavren::sni::MenuLayout item;
        // A structure inside a variant arrives still marshalled, as a QDBusArgument. Streaming it
        // out calls this operator again, so nested levels are decoded by recursion.
        qvariant_cast<QDBusArgument>(child.variant()) >> item;
        value.children.append(item);
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuItemProperties &value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuItemProperties &value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuItemPropertyNames &value)
{
    arg.beginStructure();
    arg << value.id << value.names;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuItemPropertyNames &value)
{
    arg.beginStructure();
    arg >> value.id >> value.names;
    arg.endStructure();
    return arg;
}

QDBusArgument &operator<<(QDBusArgument &arg, const tavren::sni::MenuEvent &value)
{
    arg.beginStructure();
    arg << value.id << value.eventId << value.data << value.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument &operator>>(const QDBusArgument &arg, tavren::sni::MenuEvent &value)
{
    arg.beginStructure();
    arg >> value.id >> value.eventId >> value.data >> value.timestamp;
    arg.endStructure();
    return arg;
}

namespace tavren {

void sni::registerTypes()
{
    // The initializer of a function-local static runs once, so further trays can call this without
    // registering the types again.
    static const bool done = [] {
        qDBusRegisterMetaType<Pixmap>();
        qDBusRegisterMetaType<Pixmaps>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<MenuLayout>();
        qDBusRegisterMetaType<MenuItemProperties>();
        qDBusRegisterMetaType<QList<MenuItemProperties>>();
        qDBusRegisterMetaType<MenuItemPropertyNames>();
        qDBusRegisterMetaType<QList<MenuItemPropertyNames>>();
        qDBusRegisterMetaType<MenuEvent>();
        qDBusRegisterMetaType<QList<MenuEvent>>();
        return true;
    }();
    Q_UNUSED(done);
}

namespace {

sni::Pixmap toPixmap(const QImage &source)
{
    // Fixes the layout to one 32-bit 0xAARRGGBB value per pixel, which both the buffer size and
    // the casts below rely on.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    // The buffer starts uninitialized because the loops write every pixel. A 22 by 22 image takes
    // 22 * 22 * 4 = 1936 bytes.
    sni::Pixmap pixmap{image.width(), image.height(), QByteArray(image.width() * image.height() * 4, Qt::Uninitialized)};
    auto *out = reinterpret_cast<quint32 *>(pixmap.bytes.data());
    // Swapping to big-endian puts the bytes in the order A, R, G, B on any machine: opaque red,
    // 0xFFFF0000, becomes FF FF 00 00.
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            *out++ = qToBigEndian(line[x]);
    }
    return pixmap;
}

// The asset at its own size and at the small sizes panels draw, so no host has to scale up.
sni::Pixmaps loadPixmaps(const QString &asset)
{
    // The asset is read from the Qt resource system. One that cannot be loaded gives an empty
    // list, which setIcon caches like any other result.
    const QImage image(u":/"_s + asset);
    sni::Pixmaps pixmaps;
    if (image.isNull())
        return pixmaps;
    // The comparison is strict, so the asset's own size is not added twice: a 32 pixel wide asset
    // yields 16, 22 and 32, a 64 pixel one yields 16, 22, 32 and 64.
    for (const int side : {16, 22, 32}) {
        if (side < image.width())
            pixmaps.append(toPixmap(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    pixmaps.append(toPixmap(image));
    return pixmaps;
}

// dbusmenu labels take "_" as the mnemonic mark.
QString menuLabel(const QString &label)
{
    // Doubling the mark makes the host draw it as a plain character: "a_b" is sent as "a__b" and
    // shown as "a_b".
    QString escaped = label;
    return escaped.replace(u'_', u"__"_s);
}

QString nextServiceName()
{
    // The counter is shared by all trays of the process and never goes back, so a tray exported
    // again after destroy() gets a new name: the suffix -1 is followed by -2.
    static int count = 0;
    return u"org.kde.StatusNotifierItem-%1-%2"_s.arg(QCoreApplication::applicationPid()).arg(++count);
}

} // namespace

// org.kde.StatusNotifierItem at /StatusNotifierItem.
class SniItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ empty)
    Q_PROPERTY(tavren::sni::Pixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(tavren::sni::Pixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(tavren::sni::Pixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(tavren::sni::ToolTip ToolTip READ toolTip)

public:
    // QtDBus finds adaptors as children of the registered object, so the parent must be the object
    // that is exported. The parent also deletes the adaptor; the tray pointer is merely borrowed.
    SniItemAdaptor(QObject *parent, SniTray *tray)
        : QDBusAbstractAdaptor(parent)
        , m_tray(tray)
    {
    }

    QString category() const { return u"ApplicationStatus"_s; }
    QString id() const { return QCoreApplication::applicationName(); }
    QString title() const { return QGuiApplication::applicationDisplayName(); }
    QString status() const { return u"Active"_s; }
    int windowId() const { return 0; }
    // Serves the icon name and theme properties. With no name to look up, hosts fall back to the
    // pixel data in IconPixmap.
    QString empty() const { return {}; }
    QDBusObjectPath menu() const { return QDBusObjectPath(QLatin1String(sni::kMenuPath)); }
    // False tells the host that a primary click should call Activate instead of just opening the
    // menu.
    bool itemIsMenu() const { return false; }
    sni::Pixmaps iconPixmap() const { return m_tray->iconPixmaps(); }
    sni::Pixmaps noPixmaps() const { return {}; }
    sni::ToolTip toolTip() const
    {
        // Without a title of its own the tooltip is headed by the application's display name.
        const QString heading = m_tray->m_toolTipTitle.isEmpty() ? title() : m_tray->m_toolTipTitle;
        return sni::ToolTip{{}, {}, heading, m_tray->m_toolTipText};
    }

public slots:
    // Hosts call these on clicks; the listeners run after the call has been answered.
    void Activate(int x, int y)
    {
        Q_UNUSED(x);
        Q_UNUSED(y);
        // With the adaptor as the timer's context, a click still queued when destroy() deletes the
        // adaptor is dropped and does not reach the tray.
        QTimer::singleShot(0, this, [this] { m_tray->emitIconMouseDown(); });
    }
    // Part of the interface, so hosts may call it; the click is accepted and has no effect.
    void SecondaryActivate(int x, int y)
    {
        Q_UNUSED(x);
        Q_UNUSED(y);
    }
    // Only hosts that do not draw the menu themselves ask for it.
    void ContextMenu(int x, int y)
    {
        Q_UNUSED(x);
        Q_UNUSED(y);
        QTimer::singleShot(0, this, [this] { m_tray->emitIconRightMouseDown(); });
    }
    void Scroll(int delta, const QString &orientation)
    {
        Q_UNUSED(delta);
        Q_UNUSED(orientation);
    }

signals:
    // These signals carry no new value, apart from NewStatus; a host reacts by reading the
    // matching property again. The tray emits NewIcon and NewToolTip after it has stored the new
    // state, so that read finds it.
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString &status);

private:
    SniTray *m_tray;
};

// com.canonical.dbusmenu at /MenuBar: a flat menu of keyed items; id 0 is the root, item i is i + 1.
class SniMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    SniMenuAdaptor(QObject *parent, SniTray *tray)
        : QDBusAbstractAdaptor(parent)
        , m_tray(tray)
    {
    }

    uint version() const { return 3; }
    QString textDirection() const
    {
        return QGuiApplication::layoutDirection() == Qt::RightToLeft ? u"rtl"_s : u"ltr"_s;
    }
    QString status() const { return u"normal"_s; }
    QStringList iconThemePath() const { return {}; }

public slots:
    // QtDBus sends the return value first and then the non-const reference parameters, so the
    // reply is the revision followed by the layout. Changing the order of either would change the
    // signature hosts expect.
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, tavren::sni::MenuLayout &layout)
    {
        layout = m_tray->layout(parentId, recursionDepth, propertyNames);
        return m_tray->m_revision;
    }
    QList<tavren::sni::MenuItemProperties> GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
    {
        QList<sni::MenuItemProperties> found;
        for (const int id : ids) {
            // Valid ids run from 0, the root, to the number of items: with three items 0 to 3 are
            // answered, and 4 is left out of the reply without an error.
            if (id >= 0 && id <= int(m_tray->m_items.size()))
                found.append({id, m_tray->itemProperties(id, propertyNames)});
        }
        return found;
    }
    QDBusVariant GetProperty(int id, const QString &name)
    {
        return QDBusVariant(m_tray->itemProperties(id, {name}).value(name));
    }
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp)
    {
        Q_UNUSED(data);
        Q_UNUSED(timestamp);
        m_tray->menuEvent(id, eventId);
    }
    QList<int> EventGroup(const QList<tavren::sni::MenuEvent> &events)
    {
        QList<int> unknown;
        for (const auto &event : events) {
            // Unknown ids are reported back while the rest of the group is still handled. The root
            // counts as known here, although menuEvent ignores it.
            if (event.id < 0 || event.id > int(m_tray->m_items.size()))
                unknown.append(event.id);
            else
                m_tray->menuEvent(event.id, event.eventId);
        }
        return unknown;
    }
    bool AboutToShow(int id)
    {
        Q_UNUSED(id);
        return false; // the layout is always current
    }
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
    {
        Q_UNUSED(ids);
        // idErrors is the second output of the call. Both lists go back empty: no menu needs an
        // update and no id is reported as wrong.
        idErrors.clear();
        return {};
    }

signals:
    void ItemsPropertiesUpdated(const QList<tavren::sni::MenuItemProperties> &updatedProps,
                                const QList<tavren::sni::MenuItemPropertyNames> &removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    SniTray *m_tray;
};

// Follows the watcher's hosts coming and going.
class SniWatch : public QObject {
    Q_OBJECT

public:
    // Also marks the lifetime of everything that listens to the watcher: the service watcher and
    // the pending calls are its children, and the signal connections have it as receiver. Deleting
    // it silences them together.
    explicit SniWatch(SniTray *tray)
        : m_tray(tray)
    {
    }

public slots:
    // QDBusConnection::connect takes its slot by name, which needs a QObject with a declared slot.
    // Which of the two signals came does not matter, since the property is read anew.
    void hostChanged() { m_tray->readHostRegistered(); }

private:
    SniTray *m_tray;
};

SniTray::SniTray(QDBusConnection bus)
    : m_bus(std::move(bus))
{
    // The adaptors use these types in properties, slots and signals, so they must be known to
    // QtDBus before ensureExported registers the objects.
    sni::registerTypes();
}

SniTray::~SniTray()
{
    destroy();
}

// Called by each setter, so nothing appears on the bus until there is something to show. After the
// first call it returns at once, until destroy() clears the flag. Once it has run, both adaptor
// pointers are set and the setters may emit through them.
void SniTray::ensureExported()
{
    if (m_exported)
        return;
    m_exported = true;
    m_item = std::make_unique<QObject>();
    m_itemAdaptor = new SniItemAdaptor(m_item.get(), this);
    m_menu = std::make_unique<QObject>();
    m_menuAdaptor = new SniMenuAdaptor(m_menu.get(), this);
    // Both objects are in place before the service name is claimed and announced, so a host that
    // reacts at once finds them answering.
    m_bus.registerObject(QLatin1String(sni::kItemPath), m_item.get(), QDBusConnection::ExportAdaptors);
    m_bus.registerObject(QLatin1String(sni::kMenuPath), m_menu.get(), QDBusConnection::ExportAdaptors);
    m_serviceName = nextServiceName();
    m_bus.registerService(m_serviceName);

    // A tray host that starts (or restarts) later finds the item through the watcher again.
    m_watch = std::make_unique<SniWatch>(this);
    // Watching the owner covers the watcher starting, stopping and being replaced; an empty new
    // owner means it is gone.
    auto *owner = new QDBusServiceWatcher(QLatin1String(sni::kWatcherService), m_bus,
                                          QDBusServiceWatcher::WatchForOwnerChange, m_watch.get());
    QObject::connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, m_watch.get(),
                     [this](const QString &, const QString &, const QString &now) {
                         // Stores a known "no host", which differs from the unset state: until the
                         // new watcher answers, isAvailable returns false without a blocking call.
                         m_hostRegistered = false;
                         if (!now.isEmpty())
                             registerWithWatcher();
                     });
    // Both signals lead to a fresh read, because one host leaving does not mean that none is left.
    for (const char *signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
        m_bus.connect(QLatin1String(sni::kWatcherService), QLatin1String(sni::kWatcherPath),
                      u"org.kde.StatusNotifierWatcher"_s, QLatin1String(signal), m_watch.get(), SLOT(hostChanged()));
    }
    // Covers a watcher that is already running; the owner change above reports only later changes.
    registerWithWatcher();
}

void SniTray::registerWithWatcher()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(sni::kWatcherService), QLatin1String(sni::kWatcherPath),
                                                       u"org.kde.StatusNotifierWatcher"_s,
                                                       u"RegisterStatusNotifierItem"_s);
    call << m_serviceName;
    // Without a watcher there is no tray to show; the call just fails.
    m_bus.asyncCall(call);
    // Both calls are asynchronous, so the host state is still the previous one when this returns.
    readHostRegistered();
}

void SniTray::readHostRegistered()
{
    QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(sni::kWatcherService), QLatin1String(sni::kWatcherPath),
                                                      u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    get << u"org.kde.StatusNotifierWatcher"_s << u"IsStatusNotifierHostRegistered"_s;
    // Owned by m_watch, so destroy() deletes a call still under way and its lambda cannot run on a
    // tray that has been taken down.
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(get), m_watch.get());
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, pending, [this](QDBusPendingCallWatcher *call) {
        QDBusPendingReply<QDBusVariant> reply = *call;
        // An error reply, such as when no watcher is running, counts as no host.
        m_hostRegistered = !reply.isError() && reply.value().variant().toBool();
        call->deleteLater();
    });
}

const sni::Pixmaps &SniTray::iconPixmaps() const
{
    // Gives the function something lasting to refer to when no icon has been set yet.
    static const sni::Pixmaps none;
    const auto found = m_icons.constFind(m_iconAsset);
    return found == m_icons.cend() ? none : *found;
}

QVariantMap SniTray::itemProperties(int id, const QStringList &names) const
{
    // An id outside the menu leaves the map empty. The root carries just the mark that it has
    // children; for the rest, id 1 is m_items[0].
    QVariantMap properties;
    if (id == 0) {
        properties.insert(u"children-display"_s, u"submenu"_s);
    } else if (id > 0 && id <= int(m_items.size())) {
        const TrayMenuItem &item = m_items[size_t(id - 1)];
        properties.insert(u"type"_s, u"standard"_s);
        properties.insert(u"label"_s, menuLabel(item.label));
        properties.insert(u"enabled"_s, item.enabled);
        properties.insert(u"visible"_s, true);
        if (item.toggle != TrayMenuItem::Toggle::None) {
            properties.insert(u"toggle-type"_s, item.toggle == TrayMenuItem::Toggle::Check ? u"checkmark"_s : u"radio"_s);
            properties.insert(u"toggle-state"_s, item.checked ? 1 : 0);
        }
    }
    // An empty list of names asks for all properties; otherwise the others are removed, so
    // {"label"} leaves the label alone. Names that do not exist are ignored.
    if (!names.isEmpty()) {
        for (auto it = properties.begin(); it != properties.end();) {
            if (names.contains(it.key()))
                ++it;
            else
                it = properties.erase(it);
        }
    }
    return properties;
}

sni::MenuLayout SniTray::layout(int parentId, int depth, const QStringList &names) const
{
    sni::MenuLayout node{parentId, itemProperties(parentId, names), {}};
    // Depth 0 asks for the node alone. As the menu has a single level, any other depth, -1
    // included, gives the same children, and an item asked for as parent has none.
    if (parentId == 0 && depth != 0) {
        for (int id = 1; id <= int(m_items.size()); ++id)
            node.children.append({id, itemProperties(id, names), {}});
    }
    return node;
}

void SniTray::menuEvent(int id, const QString &eventId)
{
    // Hosts also report events such as hovering or opening, which need no action here. The range
    // check protects the index below, as Event passes ids on unchecked.
    if (eventId != u"clicked"_s || id <= 0 || id > int(m_items.size()))
        return;
    const TrayMenuItem &item = m_items[size_t(id - 1)];
    // A host may still send a click for an item that was disabled after the menu was drawn.
    if (!item.enabled)
        return;
    // A check mark or radio state changes only when the listener sets the menu again: the menu
    // shows what is, not what was asked for.
    const QString key = item.key;
    // The key is copied because the listener runs later, when setContextMenu may have replaced
    // m_items and left the reference dangling. The delay also keeps a listener from changing the
    // items while EventGroup is still looping. With m_menu as context, destroy() cancels the
    // click.
    QTimer::singleShot(0, m_menu.get(), [this, key] { emitMenuItemClick(key); });
}

QCoro::Task<> SniTray::setIcon(const QString &asset)
{
    if (!m_icons.contains(asset))
        m_icons.insert(asset, loadPixmaps(asset));
    // Compared before the new name is stored, and stored before the export, so a host's first read
    // already gets this icon. The signal must wait for the export, which creates the adaptor.
    const bool changed = asset != m_iconAsset;
    m_iconAsset = asset;
    ensureExported();
    if (changed)
        emit m_itemAdaptor->NewIcon();
    co_return;
}

QCoro::Task<> SniTray::setContextMenu(const std::vector<TrayMenuItem> &items)
{
    // Comes first because both branches below emit through m_menuAdaptor, which is null until the
    // export.
    ensureExported();
    // The size check has to come first, since std::equal reads as many entries from m_items as
    // items has. Order counts as well: the keys a, b against b, a are a new shape, because ids
    // follow position.
    const bool sameShape = items.size() == m_items.size() &&
                           std::equal(items.begin(), items.end(), m_items.begin(),
                                      [](const TrayMenuItem &a, const TrayMenuItem &b) { return a.key == b.key; });
    // The new items are installed before any signal goes out, so a host that reads back at once
    // sees them; the old ones are kept for the comparison.
    const std::vector<TrayMenuItem> before = std::exchange(m_items, items);
    if (sameShape) {
        // Same items: only their properties changed (a check mark, a label).
        QList<sni::MenuItemProperties> updated;
        for (int id = 1; id <= int(m_items.size()); ++id) {
            const TrayMenuItem &a = before[size_t(id - 1)];
            const TrayMenuItem &b = m_items[size_t(id - 1)];
            // Just the items that differ are sent, each with its full set of properties. If only
            // the second of three labels changed, the signal holds one entry, with id 2.
            if (a.label != b.label || a.enabled != b.enabled || a.toggle != b.toggle || a.checked != b.checked)
                updated.append({id, itemProperties(id, {})});
        }
        if (!updated.isEmpty())
            emit m_menuAdaptor->ItemsPropertiesUpdated(updated, {});
    } else {
        // Raised before the signal so that GetLayout returns the number just announced. It starts
        // at 1, so the first new shape goes out as 2; parent 0 tells the host to fetch the whole
        // menu.
        ++m_revision;
        emit m_menuAdaptor->LayoutUpdated(m_revision, 0);
    }
    co_return;
}

QCoro::Task<> SniTray::setToolTip(const QString &title, const QString &text)
{
    // Runs ahead of the comparison, so even an unchanged tooltip puts the tray on the bus.
    ensureExported();
    if (title == m_toolTipTitle && text == m_toolTipText)
        co_return;
    m_toolTipTitle = title;
    m_toolTipText = text;
    emit m_itemAdaptor->NewToolTip();
    co_return;
}

QCoro::Task<> SniTray::popUpContextMenu()
{
    // The host owns the menu's window; asking it to open the root is all an item can do.
    if (m_menuAdaptor)
        emit m_menuAdaptor->ItemActivationRequested(0, 0);
    co_return;
}

bool SniTray::isAvailable() const
{
    // Tests whether an answer is known at all, not whether it is true; a stored false skips this
    // block and is returned below.
    if (!m_hostRegistered) {
        // Asked before the watcher's answer came: ask once more and wait briefly, as a close
        // request cannot be answered later.
        QDBusMessage get = QDBusMessage::createMethodCall(QLatin1String(sni::kWatcherService), QLatin1String(sni::kWatcherPath),
                                                          u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
        get << u"org.kde.StatusNotifierWatcher"_s << u"IsStatusNotifierHostRegistered"_s;
        // Blocks the calling thread for at most 1000 ms. The answer is not stored, so a further
        // call asks again until the asynchronous reply has arrived.
        const QDBusMessage reply = m_bus.call(get, QDBus::Block, 1000);
        // The checks run left to right: an error or timeout fails the type test, and the first
        // argument is touched only once there is one.
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
    }
    return *m_hostRegistered;
}

// Safe to call repeatedly, as the destructor does after an explicit call. Icons, items and tooltip
// are kept, so the next setter brings the tray back with them under a new service name.
void SniTray::destroy()
{
    if (!m_exported)
        return;
    m_exported = false;
    // Goes first so that no watcher signal or late reply can register the item again while it is
    // being withdrawn.
    m_watch.reset();
    m_bus.unregisterService(m_serviceName);
    m_bus.unregisterObject(QLatin1String(sni::kItemPath));
    m_bus.unregisterObject(QLatin1String(sni::kMenuPath));
    // The adaptors are deleted along with m_item and m_menu below. Clearing the pointers lets
    // popUpContextMenu see that there is no menu to open.
    m_itemAdaptor = nullptr;
    m_menuAdaptor = nullptr;
    m_item.reset();
    m_menu.reset();
    // Back to unknown rather than false, so isAvailable asks the bus again instead of using an old
    // answer.
    m_hostRegistered.reset();
}

} // namespace tavren

#include "sni_tray.moc"
