/*
 * Runs the proxy page: node choice, delay tests, node updates, and a list model that turns groups
 * of nodes into header rows and wrapped rows of tiles. Changes to the filter, sorting, columns or
 * groups go through one rebuild, which works out the order of each group, cuts it into rows and
 * then redraws in place or resets the model. Tiles read their node straight from the node model by
 * row number, so a new delay reaches them without a rebuild. Tests and updates are detached
 * coroutines that check after waiting whether the page object still exists.
 */
#include "screen/page/proxy/proxy_page.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/state_mark.h"
#include "screen/toast_center.h"
#include "service/clash/proxy_group_model.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QCollator>
#include <QSet>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// Gives no value for a delay that is missing, not a number or not yet tested. Failure codes pass
// through as numbers, for the callers to tell apart.
std::optional<int> delayValue(const QVariant &delay)
{
    if (!delay.isValid() || delay.isNull())
        return std::nullopt;
    bool ok = false;
    const int value = delay.toInt(&ok);
    // The core service marks a node never tested in this run apart from a failed test.
    if (!ok || value == ProxyNodeModel::kNotTested)
        return std::nullopt;
    return value;
}

// The service's notice that cached nodes are in use is no failure of the update.
const QString kCachedNotice = u"使用缓存配置，节点可能不是最新"_s;
} // namespace

QString ProxyPageState::delayText(const QVariant &delay)
{
    const auto value = delayValue(delay);
    if (!value || *value == 0)
        return QString();
    // The time-out code is compared before the general negative case so that it gets its own text.
    // A measured 42 reads "42ms".
    if (*value == ProxyNodeModel::kTimedOut)
        return translate(u"超时"_s);
    if (*value < 0)
        return translate(u"失败"_s);
    return QString::number(*value) + u"ms"_s;
}

QString ProxyPageState::delayColor(const QVariant &delay)
{
    const auto value = delayValue(delay);
    if (!value || *value == 0)
        return u"#9E9E9E"_s; // grey
    if (*value < 0)
        return u"#F44336"_s; // red
    // The upper bounds are inclusive and must stay in rising order: 100 is green, 101 light blue,
    // 1000 blue and 1001 orange.
    if (*value <= 100)
        return u"#4CAF50"_s; // green
    if (*value <= 500)
        return u"#81D4FA"_s; // light blue
    if (*value <= 1000)
        return u"#2196F3"_s; // blue
    return u"#FF9800"_s; // orange
}

void ProxyPageState::chooseNode(ClashService *clashService, const QString &group, const QString &node)
{
    if (!clashService)
        return;
    // The result is known at once, so the toast can tell success from failure before the node name
    // is refreshed.
    const bool changed = clashService->changeProxy(group, node);
    const TranslationParams params{{u"name"_s, node}};
    showToast(changed ? translateParams(u"switch to name success."_s, params)
                      : translateParams(u"切换节点失败: @name"_s, params));
    // The connect page's node button follows on the next turn.
    QPointer<ClashService> clash(clashService);
    // The service is the timer's context, so the call is dropped if the service is destroyed
    // first.
    QTimer::singleShot(0, clashService, [clash] {
        if (clash)
            startDetached(clash->updateNowProxyName(), "update node name");
    });
}

void ProxyPageState::testGroup(ClashService *clashService, const QString &group, const QStringList &nodes)
{
    if (clashService)
        startDetached(runTest(clashService, group, nodes, true), "delay test of a group");
}

void ProxyPageState::testNode(ClashService *clashService, const QString &group, const QString &node)
{
    // Runs as a group test with one name and no toasts. It takes the group's next run number, so
    // it also takes over the progress line from a group test still under way.
    if (clashService)
        startDetached(runTest(clashService, group, {node}, false), "delay test of a node");
}

void ProxyPageState::setProgress(const QString &group, int done, int total)
{
    // A line exists only while a test is unfinished: 3 of 10 is shown, while 10 of 10 or an empty
    // test removes the entry.
    if (total > 0 && done < total)
        m_progress.insert(group, translateParams(u"测试中 @done/@total"_s, {{u"done"_s, QString::number(done)},
                                                                          {u"total"_s, QString::number(total)}}));
    else
        m_progress.remove(group);
    emit progressChanged();
}

// Parameters by value: the test outlives the press that started it.
QCoro::Task<> ProxyPageState::runTest(QPointer<ClashService> clash, QString group, QStringList nodes, bool toasts)
{
    // The page object can be destroyed during the wait below, and this pointer is then the only
    // way to notice.
    QPointer<ProxyPageState> self(this);
    if (toasts)
        toastAfterTurn(this, u"开始延迟测试..."_s);
    // The newest test of a group owns its progress line. If run 1 is still waiting when run 2
    // starts, the stored number is 2 and the results of run 1 no longer change the line.
    const int run = ++m_testRuns[group];
    // A set counts each name once: A, A, B gives a total of 2. It is shared so that the handler
    // below can take names out of it as results arrive.
    auto pending = std::make_shared<QSet<QString>>(nodes.cbegin(), nodes.cend());
    const int total = int(pending->size());
    setProgress(group, 0, total);
    // Counted as the results come in: the service answers only when every node has.
    const auto counting = connect(clash.data(), &ClashService::delayUpdated, this, [=, this](const QString &name, int) {
        // Removal succeeds once per name, so repeated results and nodes outside this test do not
        // move the count. With 7 of 10 names left the line shows 3 of 10.
        if (pending->remove(name) && m_testRuns.value(group) == run)
            setProgress(group, total - int(pending->size()), total);
    });
    clash->groups()->noteTestsStarted(nodes);
    auto test = clash->testAllProxies(nodes);
    co_await std::move(test);
    // No member may be touched once the object is gone. Its connection needs no care here, since
    // Qt drops it with the receiver.
    if (!self)
        co_return;
    // Without this, each finished test would leave its handler behind on the service.
    disconnect(counting);
    // An older run must not remove the line of a newer one that is still counting.
    if (m_testRuns.value(group) == run)
        setProgress(group, total, total);
    if (toasts)
        toastAfterTurn(this, u"延迟测试完成"_s);
}

void ProxyPageState::updateNodes(ClashService *clashService)
{
    if (clashService)
        startDetached(runUpdate(clashService), "node update");
}

// Reports completion only if three things hold: the service showed no toast other than the
// cached-nodes notice, nothing was thrown, and the reload returned true. A reload that returns
// false without a toast therefore ends silently.
QCoro::Task<> ProxyPageState::runUpdate(QPointer<ClashService> clash)
{
    QPointer<ProxyPageState> self(this);
    toastAfterTurn(this, u"开始更新节点..."_s);
    // The service says what went wrong itself; a completion toast after that would contradict it.
    auto failed = std::make_shared<bool>(false);
    // The handler shares the flag with the coroutine, so a toast shown during the wait is seen
    // after it.
    const auto watch = connect(clash.data(), &ClashService::toastRequested, this, [failed](const QString &text) {
        if (text != translate(kCachedNotice))
            *failed = true;
    });
    bool usable = false;
    try {
        auto reload = clash->reloadProxies();
        const bool reloaded = co_await std::move(reload);
        usable = reloaded;
    } catch (...) {
        // This branch uses no member, because the check for a destroyed page object comes only
        // after it.
        qCWarning(lcProxyPage).noquote() << u"node update failed: "_s + describeException(std::current_exception());
        showToast(translate(u"Update failed, please retry!"_s));
        *failed = true;
    }
    if (!self)
        co_return;
    disconnect(watch);
    if (!*failed && usable)
        toastAfterTurn(this, u"节点更新完成"_s);
}

// Shows the toast once control is back in the event loop, and not at all if the context is
// destroyed before that. The text is translated here, so callers pass the untranslated source
// text.
void ProxyPageState::toastAfterTurn(QObject *context, const QString &text)
{
    if (!context)
        return;
    QPointer<QObject> alive(context);
    QTimer::singleShot(0, context, [alive, text] {
        if (alive)
            showToast(translate(text));
    });
}

void ProxyPageState::logDebug(const QString &line)
{
    qCDebug(lcProxyPage).noquote() << line;
}

// --- NodeTileData

QObject *NodeTileData::nodes() const
{
    return m_nodes;
}

void NodeTileData::setNodes(QObject *nodes)
{
    // An object of another type becomes null here, and the tile then shows an empty node.
    auto *model = qobject_cast<ProxyNodeModel *>(nodes);
    if (m_nodes == model)
        return;
    disconnect(m_watch);
    disconnect(m_resetWatch);
    m_nodes = model;
    if (model) {
        m_watch = connect(model, &QAbstractItemModel::dataChanged, this,
                          [this](const QModelIndex &from, const QModelIndex &to) {
                              // A change covers a range of rows: for rows 3 to 7, the tile at row
                              // 5 reads again and the tile at row 8 does nothing.
                              if (m_row >= from.row() && m_row <= to.row())
                                  read();
                          });
        // After a reset the same row number can stand for another node.
        m_resetWatch = connect(model, &QAbstractItemModel::modelReset, this, &NodeTileData::read);
    }
    emit nodesChanged();
    read();
}

void NodeTileData::setRow(int row)
{
    if (m_row == row)
        return;
    m_row = row;
    emit rowChanged();
    read();
}

// Copies the node at the tile's row and signals only what differs from the values held. Without a
// model, or with a row out of range, the default node is used, so a tile whose row has vanished
// does not keep old values.
void NodeTileData::read()
{
    ProxyNodeModel::Node node;
    if (m_nodes && m_row >= 0 && size_t(m_row) < m_nodes->nodes().size())
        node = m_nodes->nodes()[size_t(m_row)];
    if (node.name != m_name) {
        // Each member is set before its signal, so a handler that reads the property gets the new
        // value.
        m_name = node.name;
        emit nameChanged();
    }
    if (node.selected != m_selected) {
        m_selected = node.selected;
        emit selectedChanged();
    }
    if (node.delay != m_delay) {
        m_delay = node.delay;
        emit delayChanged();
    }
}

QString NodeTileData::delayText() const
{
    return ProxyPageState::delayText(m_delay);
}

QString NodeTileData::delayColor() const
{
    return ProxyPageState::delayColor(m_delay);
}

// --- ProxyRowsModel

ProxyRowsModel::ProxyRowsModel(QObject *parent) : QAbstractListModel(parent)
{
    m_resort.setSingleShot(true);
    // Delay results come in bursts; one timer gathers those of 400 ms into a single new sort.
    m_resort.setInterval(400);
    connect(&m_resort, &QTimer::timeout, this, [this] { rebuild(false); });
    markState(u"proxy-page made"_s);
    // The lambda captures nothing, because the signal is sent from QObject's destructor, when the
    // model's own members no longer exist.
    connect(this, &QObject::destroyed, [] { markState(u"proxy-page gone"_s); });
}

namespace {
// Names are mostly ASCII, CJK ideographs, full-width ASCII and emoji flags. The compatibility form
// and case folding map each of those alone (none composes with its neighbours), which is a
// hundred times quicker than the full normalization a search of 20,000 names would wait for.
bool foldPlainText(const QString &text, QString &key)
{
    // One unit is written for each unit read, so the key has the text's length. After a return of
    // false it is only partly filled and must not be used.
    key.resize(text.size());
    QChar *out = key.data();
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char16_t c = text.at(i).unicode();
        // This has to come before the ASCII test: full-width A (U+FF21) becomes 0x41 here and is
        // then lowered to "a" like a plain letter.
        if (c >= 0xFF01 && c <= 0xFF5E)
            c = char16_t(c - 0xFEE0); // full-width ASCII
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z')
                c = char16_t(c + ('a' - 'A'));
        } else if (QChar::isHighSurrogate(c)) {
            // Flags and pictographs (U+1F1E6..U+1F1FF, U+1F300..U+1FAFF) have no other form.
            if (i + 1 >= size || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return false;
            // Both halves of the pair are judged as one code point and then copied unchanged; the
            // increment below skips the half already read.
            const char32_t point = QChar::surrogateToUcs4(c, text.at(i + 1).unicode());
            if (!((point >= 0x1F1E6 && point <= 0x1F1FF) || (point >= 0x1F300 && point <= 0x1FAFF)))
                return false;
            *out++ = QChar(c);
            c = text.at(++i).unicode();
        } else if (!((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x00B7 ||
                     c == 0x200D || c == 0xFE0F)) {
            // Besides CJK ideographs, the middle dot, the zero-width joiner and the emoji
            // variation selector are let through. Other characters, such as an accented letter,
            // send the whole text to the full normalization.
            return false;
        }
        *out++ = QChar(c);
    }
    return true;
}
} // namespace

// Filter and node names must both go through this function, or they would not match: full-width
// and plain "HK" both give "hk".
QString ProxyRowsModel::searchKey(const QString &text)
{
    QString key;
    if (foldPlainText(text, key))
        return key;
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

ProxyGroupModel *ProxyRowsModel::groupModel() const
{
    // A model of another type gives null. Its rows still count as groups, but with empty names and
    // no nodes.
    return qobject_cast<ProxyGroupModel *>(m_groups.data());
}

ProxyNodeModel *ProxyRowsModel::nodesOf(int group) const
{
    ProxyGroupModel *groups = groupModel();
    return groups ? groups->nodesAt(group) : nullptr;
}

void ProxyRowsModel::setGroups(QAbstractItemModel *groups)
{
    if (m_groups == groups)
        return;
    // Signals of the old groups must not rebuild a list that shows the new ones.
    if (m_groups)
        disconnect(m_groups, nullptr, this, nullptr);
    m_groups = groups;
    if (m_groups) {
        // New groups or a new "now" redraw the list, with every panel open again.
        auto reopen = [this] {
            m_views.clear();
            rebuild(true);
        };
        connect(m_groups, &QAbstractItemModel::modelReset, this, reopen);
        connect(m_groups, &QAbstractItemModel::layoutChanged, this, reopen);
        connect(m_groups, &QAbstractItemModel::rowsInserted, this, reopen);
        connect(m_groups, &QAbstractItemModel::rowsRemoved, this, reopen);
        // The views stay here, unlike in reopen, so search keys already made can be used again.
        connect(m_groups, &QAbstractItemModel::dataChanged, this, [this] { rebuild(true); });
        connect(m_groups, &QObject::destroyed, this, reopen);
    }
    // The cached search keys belong to the nodes of the old groups.
    m_views.clear();
    emit groupsChanged();
    rebuild(true);
}

void ProxyRowsModel::setColumns(int columns)
{
    // At least one column is needed: rebuild() steps through the nodes by this number and would
    // never finish with 0.
    columns = std::max(1, columns);
    if (m_columns == columns)
        return;
    m_columns = columns;
    emit columnsChanged();
    rebuild(false); // only the wrapping changes
}

void ProxyRowsModel::setFilter(const QString &filter)
{
    if (m_filterText == filter)
        return;
    m_filterText = filter;
    // The typed text is kept as it is for the property, and only the trimmed, folded key is used
    // to search. A filter of spaces gives an empty key and shows all nodes.
    m_filter = searchKey(filter.trimmed());
    emit filterChanged();
    rebuild(false);
}

void ProxyRowsModel::setSortOrder(SortOrder order)
{
    if (m_sortOrder == order)
        return;
    m_sortOrder = order;
    emit sortOrderChanged();
    rebuild(false);
}

int ProxyRowsModel::groupCount() const
{
    return m_groups ? m_groups->rowCount() : 0;
}

int ProxyRowsModel::shownNodes() const
{
    int shown = 0;
    // The order is worked out for closed groups too, so their matching nodes are part of the sum.
    for (const View &view : m_views)
        shown += int(view.order.size());
    return shown;
}

// Returns the row numbers of a group's nodes in the node model, filtered first and then sorted.
// The stored order is left alone so that rebuild() can compare the two. m_views must already have
// an entry for the group.
std::vector<int> ProxyRowsModel::viewOrder(int group)
{
    std::vector<int> order;
    ProxyNodeModel *model = nodesOf(group);
    if (!model)
        return order;
    const auto &nodes = model->nodes();
    View &view = m_views[size_t(group)];
    order.reserve(nodes.size());
    if (m_filter.isEmpty()) {
        for (size_t i = 0; i < nodes.size(); ++i)
            order.push_back(int(i));
    } else {
        // Keys are made on the first search and kept for the next ones. Only their number is
        // compared here, so new names in the same number need forgetKeys() first.
        if (view.keys.size() != nodes.size()) {
            view.keys.clear();
            view.keys.reserve(nodes.size());
            for (const auto &node : nodes)
                view.keys.push_back(searchKey(node.name));
        }
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (view.keys[i].contains(m_filter))
                order.push_back(int(i));
        }
    }
    if (m_sortOrder == ByName) {
        QCollator collator;
        // Digits compare as numbers, which puts "Node 2" before "Node 10". The stable sort keeps
        // equal names in model order.
        collator.setNumericMode(true);
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return collator.compare(nodes[size_t(a)].name, nodes[size_t(b)].name) < 0; });
    } else if (m_sortOrder == ByDelay) {
        // Measured first, fastest first; then failures, then nodes never measured.
        auto rank = [&](int row) -> std::pair<int, int> {
            const int d = nodes[size_t(row)].delay;
            if (d > 0)
                return {0, d};
            if (d == ProxyNodeModel::kFailed || d == ProxyNodeModel::kTimedOut)
                return {1, 0};
            return {2, 0};
        };
        // Pairs compare by class and then by delay. For rows 0 to 2 with 300, a time-out and 80,
        // the ranks are {0, 300}, {1, 0} and {0, 80}, which gives the order 2, 0, 1.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank(a) < rank(b); });
    }
    return order;
}

// Builds the new orders and rows beside the current ones, then compares them to choose between a
// redraw in place and a reset. With reopenAll, or when the number of groups has changed, all
// groups are open again.
void ProxyRowsModel::rebuild(bool reopenAll)
{
    // A sort that is still waiting is covered by this rebuild.
    m_resort.stop();
    const int groups = groupCount();
    std::vector<bool> expanded = m_expanded;
    if (reopenAll || int(expanded.size()) != groups)
        expanded.assign(groups, true);
    // This has to come before viewOrder(), which indexes into the views. Groups that remain keep
    // their search keys.
    m_views.resize(size_t(groups));
    std::vector<std::vector<int>> orders(static_cast<size_t>(groups));
    std::vector<Row> rows;
    for (int g = 0; g < groups; ++g) {
        orders[size_t(g)] = viewOrder(g);
        // A first of -1 marks a header, which is there even for a closed group or one without
        // matches.
        rows.push_back({g, -1, 0});
        if (!expanded[g])
            continue;
        const int count = int(orders[size_t(g)].size());
        // Seven nodes in three columns give rows starting at 0, 3 and 6 with counts of 3, 3 and 1.
        for (int first = 0; first < count; first += m_columns)
            rows.push_back({g, first, std::min(m_columns, count - first)});
    }
    bool sameOrders = true;
    // Compared before the orders are moved away below. Equal rows do not mean equal orders, since
    // a new sort of the same nodes wraps into the same rows.
    for (int g = 0; sameOrders && g < groups; ++g)
        sameOrders = orders[size_t(g)] == m_views[size_t(g)].order;
    if (rows == m_rows && expanded == m_expanded) {
        // Same shape: redraw in place, so the list keeps its position. Only a new order moves
        // tiles; otherwise only the headers can have changed.
        for (int g = 0; g < groups; ++g)
            m_views[size_t(g)].order = std::move(orders[size_t(g)]);
        if (!sameOrders && !m_rows.empty()) {
            emit dataChanged(index(0), index(int(m_rows.size()) - 1), {NodeRowsRole});
        }
        for (int r = 0; r < int(m_rows.size()); ++r) {
            if (m_rows[size_t(r)].first < 0)
                emit dataChanged(index(r), index(r), {GroupNameRole, GroupNowRole});
        }
    } else {
        // Orders, rows and open flags describe one layout and change together inside the reset, so
        // a view never reads a mix of old and new.
        beginResetModel();
        for (int g = 0; g < groups; ++g)
            m_views[size_t(g)].order = std::move(orders[size_t(g)]);
        m_rows = std::move(rows);
        m_expanded = std::move(expanded);
        endResetModel();
    }
    // Done on each rebuild, because the groups may now hold other node models.
    watchNodes();
    emit layoutRebuilt();
}

// Drops the search keys of the groups that show this node model, so that the next search makes
// them from the current names.
void ProxyRowsModel::forgetKeys(QAbstractItemModel *nodes)
{
    for (int g = 0; g < int(m_views.size()); ++g) {
        if (nodesOf(g) == nodes)
            m_views[size_t(g)].keys.clear();
    }
}

void ProxyRowsModel::watchNodes()
{
    // Old connections go first; otherwise each rebuild would add another set of handlers.
    for (const auto &connection : m_nodeConnections)
        disconnect(connection);
    m_nodeConnections.clear();
    for (int g = 0; g < groupCount(); ++g) {
        ProxyNodeModel *nodes = nodesOf(g);
        if (!nodes)
            continue;
        // Tiles follow their own rows (NodeTileData); only a delay sort needs this list to move.
        m_nodeConnections.push_back(connect(
            nodes, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) { nodesChanged(roles); }));
        auto redraw = [this, nodes] {
            // The keys must go before the rebuild, which would otherwise filter by the old names.
            forgetKeys(nodes);
            rebuild(true);
        };
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::modelReset, this, redraw));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::layoutChanged, this, redraw));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::rowsInserted, this, redraw));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::rowsRemoved, this, redraw));
    }
}

void ProxyRowsModel::nodesChanged(const QList<int> &roles)
{
    // An empty role list means in Qt that any role may have changed. A running timer is not
    // started again, so changes at 0, 100 and 300 ms lead to one sort at 400 ms, and a steady
    // stream of results cannot put it off.
    if (m_sortOrder == ByDelay && (roles.isEmpty() || roles.contains(ProxyNodeModel::DelayRole)) &&
        !m_resort.isActive())
        m_resort.start();
}

int ProxyRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProxyRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    ProxyGroupModel *groups = groupModel();
    switch (role) {
    case KindRole:
        return row.first < 0 ? u"header"_s : u"tiles"_s;
    case GroupIndexRole:
        return row.group;
    case GroupNameRole:
        return groups ? groups->nameAt(row.group) : QString();
    case GroupNowRole:
        return groups ? groups->nowAt(row.group) : QString();
    case ExpandedRole:
        return row.group < int(m_expanded.size()) && m_expanded[size_t(row.group)];
    case NodesRole:
        // Handed out as a plain QObject, which NodeTileData::setNodes() casts back to the node
        // model.
        return QVariant::fromValue(static_cast<QObject *>(nodesOf(row.group)));
    // Gives row numbers in the node model, not names; a tile takes its node from there by that
    // number. A row with first 3 and count 3 returns entries 3 to 5 of the group's order, and a
    // header returns an empty list.
    case NodeRowsRole: {
        QVariantList shown;
        if (row.first < 0 || size_t(row.group) >= m_views.size())
            return shown;
        const auto &order = m_views[size_t(row.group)].order;
        for (int i = row.first; i < row.first + row.count && size_t(i) < order.size(); ++i)
            shown.append(order[size_t(i)]);
        return shown;
    }
    case FirstRole:
        return row.first;
    default:
        return {};
    }
}

QHash<int, QByteArray> ProxyRowsModel::roleNames() const
{
    return {{KindRole, "kind"},         {GroupIndexRole, "groupIndex"}, {GroupNameRole, "groupName"},
            {GroupNowRole, "groupNow"}, {ExpandedRole, "expanded"},     {NodesRole, "nodes"},
            {NodeRowsRole, "nodeRows"}, {FirstRole, "first"}};
}

void ProxyRowsModel::toggle(int groupIndex)
{
    if (groupIndex < 0 || groupIndex >= int(m_expanded.size()))
        return;
    // Only this group's flag changes; the rebuild keeps the others and adds or leaves out the tile
    // rows.
    m_expanded[size_t(groupIndex)] = !m_expanded[size_t(groupIndex)];
    rebuild(false);
}

// Lists all nodes of the group in model order, whatever the filter and sorting show.
QStringList ProxyRowsModel::nodeNames(int groupIndex) const
{
    QStringList names;
    ProxyNodeModel *nodes = nodesOf(groupIndex);
    if (!nodes)
        return names;
    names.reserve(qsizetype(nodes->nodes().size()));
    for (const auto &node : nodes->nodes())
        names.append(node.name);
    return names;
}

QStringList ProxyRowsModel::groupNames() const
{
    QStringList names;
    for (int g = 0; g < groupCount(); ++g)
        names.append(groupName(g));
    return names;
}

QString ProxyRowsModel::groupName(int groupIndex) const
{
    ProxyGroupModel *groups = groupModel();
    return groups ? groups->nameAt(groupIndex) : QString();
}

int ProxyRowsModel::shownCount(int groupIndex) const
{
    // Counts the nodes that pass the filter, also while the group is closed.
    return groupIndex >= 0 && size_t(groupIndex) < m_views.size() ? int(m_views[size_t(groupIndex)].order.size())
                                                                   : 0;
}

QString ProxyRowsModel::shownName(int groupIndex, int place) const
{
    ProxyNodeModel *nodes = nodesOf(groupIndex);
    if (!nodes || place < 0 || place >= shownCount(groupIndex))
        return QString();
    // A place is a position on screen and the order maps it to a model row: with the order 4, 0,
    // 2, place 1 is row 0.
    const int row = m_views[size_t(groupIndex)].order[size_t(place)];
    return nodes->nodes()[size_t(row)].name;
}

// Finds the list row that holds a node's tile. In three columns, place 4 of an open first group
// lies in the row with first 3, which is list row 2 after the header and one tile row. A closed
// group has no tile rows and gives -1.
int ProxyRowsModel::rowOfPlace(int groupIndex, int place) const
{
    if (place < 0 || place >= shownCount(groupIndex))
        return -1;
    for (int r = 0; r < int(m_rows.size()); ++r) {
        const Row &row = m_rows[size_t(r)];
        if (row.group == groupIndex && row.first >= 0 && place >= row.first && place < row.first + row.count)
            return r;
    }
    return -1;
}

int ProxyRowsModel::placeOfNow(int groupIndex) const
{
    ProxyNodeModel *nodes = nodesOf(groupIndex);
    // A negative group turns into a huge number in this comparison and is rejected as well.
    if (!nodes || size_t(groupIndex) >= m_views.size())
        return 0;
    const auto &order = m_views[size_t(groupIndex)].order;
    for (size_t i = 0; i < order.size(); ++i) {
        if (nodes->nodes()[size_t(order[i])].selected)
            return int(i);
    }
    // A selected node that the filter hides, or none at all, gives the group's first place.
    return 0;
}

} // namespace tavren
