#include "screen/page/proxy/proxy_page.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "screen/toast_center.h"
#include "service/clash/proxy_group_model.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

#include <QTimer>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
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
} // namespace

QString ProxyPageState::delayText(const QVariant &delay)
{
    const auto value = delayValue(delay);
    if (!value || *value == 0)
        return QString();
    return QString::number(*value) + u"ms"_s;
}

QString ProxyPageState::delayColor(const QVariant &delay)
{
    const auto value = delayValue(delay);
    if (!value || *value == 0)
        return u"#9E9E9E"_s; // grey
    if (*value < 0)
        return u"#F44336"_s; // red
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
    const bool changed = clashService->changeProxy(group, node);
    const TranslationParams params{{u"name"_s, node}};
    showToast(changed ? translateParams(u"switch to name success."_s, params)
                      : translateParams(u"switch to name failed."_s, params));
    // The connect page's node button follows on the next turn.
    QPointer<ClashService> clash(clashService);
    QTimer::singleShot(0, clashService, [clash] {
        if (clash)
            startDetached(clash->updateNowProxyName(), "update node name");
    });
}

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

ProxyRowsModel::ProxyRowsModel(QObject *parent) : QAbstractListModel(parent) {}

void ProxyRowsModel::setGroups(QAbstractItemModel *groups)
{
    if (m_groups == groups)
        return;
    if (m_groups)
        disconnect(m_groups, nullptr, this, nullptr);
    m_groups = groups;
    if (m_groups) {
        // Any change of the groups redraws the list, with every panel open again.
        auto reopen = [this] { rebuild(true); };
        connect(m_groups, &QAbstractItemModel::modelReset, this, reopen);
        connect(m_groups, &QAbstractItemModel::layoutChanged, this, reopen);
        connect(m_groups, &QAbstractItemModel::rowsInserted, this, reopen);
        connect(m_groups, &QAbstractItemModel::rowsRemoved, this, reopen);
        connect(m_groups, &QAbstractItemModel::dataChanged, this, reopen);
        connect(m_groups, &QObject::destroyed, this, reopen);
    }
    emit groupsChanged();
    rebuild(true);
}

void ProxyRowsModel::setColumns(int columns)
{
    columns = std::max(1, columns);
    if (m_columns == columns)
        return;
    m_columns = columns;
    emit columnsChanged();
    rebuild(false); // only the wrapping changes
}

int ProxyRowsModel::groupCount() const
{
    return m_groups ? m_groups->rowCount() : 0;
}

int ProxyRowsModel::groupRole(const char *name) const
{
    if (!m_groups)
        return -1;
    const auto names = m_groups->roleNames();
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value() == name)
            return it.key();
    }
    return -1;
}

QVariant ProxyRowsModel::groupData(int group, const char *role) const
{
    const int id = groupRole(role);
    if (id < 0 || !m_groups)
        return {};
    return m_groups->data(m_groups->index(group, 0), id);
}

QAbstractItemModel *ProxyRowsModel::nodesOf(int group) const
{
    return groupData(group, "nodes").value<QAbstractItemModel *>();
}

void ProxyRowsModel::rebuild(bool reopenAll)
{
    const int groups = groupCount();
    std::vector<bool> expanded = m_expanded;
    if (reopenAll || int(expanded.size()) != groups)
        expanded.assign(groups, true);
    std::vector<Row> rows;
    for (int g = 0; g < groups; ++g) {
        rows.push_back({g, -1, 0});
        if (!expanded[g])
            continue;
        QAbstractItemModel *nodes = nodesOf(g);
        const int count = nodes ? nodes->rowCount() : 0;
        for (int first = 0; first < count; first += m_columns)
            rows.push_back({g, first, std::min(m_columns, count - first)});
    }
    if (rows == m_rows && expanded == m_expanded) {
        // Same shape (a new "now", new delays): redraw in place, so the list keeps its position.
        if (!m_rows.empty())
            emit dataChanged(index(0), index(int(m_rows.size()) - 1));
    } else {
        beginResetModel();
        m_rows = std::move(rows);
        m_expanded = std::move(expanded);
        endResetModel();
    }
    watchNodes();
    emit layoutRebuilt();
}

void ProxyRowsModel::watchNodes()
{
    for (const auto &connection : m_nodeConnections)
        disconnect(connection);
    m_nodeConnections.clear();
    for (int g = 0; g < groupCount(); ++g) {
        QAbstractItemModel *nodes = nodesOf(g);
        if (!nodes)
            continue;
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::dataChanged, this,
                                            [this, nodes](const QModelIndex &from, const QModelIndex &to) {
                                                nodesChanged(nodes, from.row(), to.row());
                                            }));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::modelReset, this, [this] { rebuild(true); }));
        m_nodeConnections.push_back(
            connect(nodes, &QAbstractItemModel::layoutChanged, this, [this] { rebuild(true); }));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::rowsInserted, this, [this] { rebuild(true); }));
        m_nodeConnections.push_back(connect(nodes, &QAbstractItemModel::rowsRemoved, this, [this] { rebuild(true); }));
    }
}

void ProxyRowsModel::nodesChanged(QAbstractItemModel *nodes, int firstRow, int lastRow)
{
    // A delay result touches one tile: only its row is drawn again.
    int firstChanged = -1;
    int lastChanged = -1;
    for (int r = 0; r < int(m_rows.size()); ++r) {
        const Row &row = m_rows[r];
        if (row.first < 0 || nodesOf(row.group) != nodes)
            continue;
        if (row.first + row.count - 1 < firstRow || row.first > lastRow)
            continue;
        if (firstChanged < 0)
            firstChanged = r;
        lastChanged = r;
    }
    if (firstChanged >= 0)
        emit dataChanged(index(firstChanged), index(lastChanged), {TilesRole});
}

int ProxyRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ProxyRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[index.row()];
    switch (role) {
    case KindRole:
        return row.first < 0 ? u"header"_s : u"tiles"_s;
    case GroupIndexRole:
        return row.group;
    case GroupNameRole:
        return groupData(row.group, "name");
    case GroupNowRole:
        return groupData(row.group, "now");
    case ExpandedRole:
        return row.group < int(m_expanded.size()) && m_expanded[row.group];
    case TilesRole: {
        QVariantList tiles;
        QAbstractItemModel *nodes = row.first < 0 ? nullptr : nodesOf(row.group);
        if (!nodes)
            return tiles;
        const auto names = nodes->roleNames();
        const int nameRole = names.key("name", -1);
        const int delayRole = names.key("delay", -1);
        const int selectedRole = names.key("selected", -1);
        for (int i = row.first; i < row.first + row.count; ++i) {
            const QModelIndex node = nodes->index(i, 0);
            tiles.append(QVariantMap{{u"name"_s, nodes->data(node, nameRole)},
                                     {u"delay"_s, nodes->data(node, delayRole)},
                                     {u"selected"_s, nodes->data(node, selectedRole)},
                                     {u"index"_s, i}});
        }
        return tiles;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> ProxyRowsModel::roleNames() const
{
    return {{KindRole, "kind"},       {GroupIndexRole, "groupIndex"}, {GroupNameRole, "groupName"},
            {GroupNowRole, "groupNow"}, {ExpandedRole, "expanded"},   {TilesRole, "tiles"}};
}

void ProxyRowsModel::toggle(int groupIndex)
{
    if (groupIndex < 0 || groupIndex >= int(m_expanded.size()))
        return;
    m_expanded[groupIndex] = !m_expanded[groupIndex];
    rebuild(false);
}

QStringList ProxyRowsModel::nodeNames(int groupIndex) const
{
    QStringList names;
    QAbstractItemModel *nodes = nodesOf(groupIndex);
    if (!nodes)
        return names;
    const int nameRole = nodes->roleNames().key("name", -1);
    for (int i = 0; i < nodes->rowCount(); ++i)
        names.append(nodes->data(nodes->index(i, 0), nameRole).toString());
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
    return groupData(groupIndex, "name").toString();
}

} // namespace tavren
