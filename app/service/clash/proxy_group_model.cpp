/*
 * Turns the core's proxy table into two levels of list models: the groups, and for each group a
 * model of its nodes. rowsOf builds plain rows without touching a model, and apply adds the known
 * delays and merges them in. Where names and order are unchanged, rows are updated in place, so
 * views keep their position; otherwise the model is reset. Delay results arrive one by one through
 * setDelay, which uses the start times from noteTestsStarted to tell a timeout from another
 * failure and remembers it for later updates.
 */
#include "service/clash/proxy_group_model.h"

#include "bean/json_text.h"
#include "runtime/state_mark.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// Gives an empty string for an entry that is not an object, a missing key or a value that is not
// text, so odd table entries do not throw.
QString textMember(const nlohmann::ordered_json &entry, const char *key)
{
    if (!entry.is_object())
        return {};
    const auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? qStringFromJson(*found) : QString();
}
} // namespace

ProxyNodeModel::ProxyNodeModel(QObject *parent) : QAbstractListModel(parent) {}

int ProxyNodeModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_nodes.size());
}

QVariant ProxyNodeModel::data(const QModelIndex &index, int role) const
{
    // Rejects stale or foreign indexes before the row is used to address the vector.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Node &node = m_nodes[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return node.name;
    case TypeRole:
        return node.type;
    case SelectedRole:
        return node.selected;
    case DelayRole:
        return node.delay;
    default:
        return {};
    }
}

QHash<int, QByteArray> ProxyNodeModel::roleNames() const
{
    return {{NameRole, "name"}, {TypeRole, "type"}, {SelectedRole, "selected"}, {DelayRole, "delay"}};
}

// Compares names by position: the same names in the same order are updated row by row, while [A,
// B] becoming [B, A] resets the model. Views lose scroll position and delegates on a reset, so
// routine refreshes avoid it.
void ProxyNodeModel::setNodes(std::vector<Node> nodes)
{
    bool sameNames = nodes.size() == m_nodes.size();
    for (size_t i = 0; sameNames && i < nodes.size(); ++i)
        sameNames = nodes[i].name == m_nodes[i].name;
    if (!sameNames) {
        const bool countChanges = nodes.size() != m_nodes.size();
        beginResetModel();
        m_nodes = std::move(nodes);
        // The name index is rebuilt inside the reset, so a view that reads again on endResetModel
        // meets rows and index that agree. The in-place path needs no rebuild, since names and
        // rows stay as they were.
        indexNames();
        endResetModel();
        if (countChanges)
            emit countChanged();
        return;
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node &row = m_nodes[i];
        if (row.type == nodes[i].type && row.selected == nodes[i].selected && row.delay == nodes[i].delay)
            continue;
        row = nodes[i];
        const QModelIndex changed = index(int(i));
        emit dataChanged(changed, changed);
    }
}

void ProxyNodeModel::indexNames()
{
    m_rowOf.clear();
    m_rowOf.reserve(qsizetype(m_nodes.size()));
    // Inserted backwards so that values(name) and value(name) start at the first row.
    for (size_t i = m_nodes.size(); i-- > 0;)
        m_rowOf.insert(m_nodes[i].name, int(i));
}

// A name can occupy several rows, and the hash keeps equal keys next to each other, so the walk
// ends at the first other key. An unknown name changes nothing.
void ProxyNodeModel::setDelay(const QString &name, int delay)
{
    for (auto it = m_rowOf.constFind(name); it != m_rowOf.cend() && it.key() == name; ++it) {
        Node &node = m_nodes[size_t(it.value())];
        if (node.delay == delay)
            continue;
        node.delay = delay;
        const QModelIndex changed = index(it.value());
        emit dataChanged(changed, changed, {DelayRole});
    }
}

ProxyGroupModel::ProxyGroupModel(QObject *parent) : QAbstractListModel(parent)
{
    // One running clock serves all tests: start times are readings of it, and a duration is the
    // difference of two readings, unaffected by changes to the system time.
    m_clock.start();
}

int ProxyGroupModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_groups.size());
}

QVariant ProxyGroupModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Group &group = m_groups[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return group.name;
    case TypeRole:
        return group.type;
    case NowRole:
        return group.now;
    case NodesRole:
        return QVariant::fromValue(static_cast<QObject *>(group.nodes));
    default:
        return {};
    }
}

QHash<int, QByteArray> ProxyGroupModel::roleNames() const
{
    return {{NameRole, "name"}, {TypeRole, "type"}, {NowRole, "now"}, {NodesRole, "nodes"}};
}

// Keeps the order of selectors, one group for each name. A selector missing from the table still
// yields a group, with empty type, current node and rows, so the group count follows the selectors
// and not the table.
std::vector<ProxyGroupModel::GroupRows> ProxyGroupModel::rowsOf(const nlohmann::ordered_json &table,
                                                                 const QStringList &selectors)
{
    std::vector<GroupRows> groups;
    if (!table.is_object())
        return groups;
    // The table's own lookup walks its entries: one index instead of a walk per node.
    std::unordered_map<std::string_view, const nlohmann::ordered_json *> entries;
    // The keys are views into the table's own strings and the values point at its entries, so both
    // are valid only while the table stays unchanged. They do not leave this method.
    entries.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it)
        entries.emplace(it.key(), &it.value());
    auto entryOf = [&](std::string_view key) -> const nlohmann::ordered_json * {
        const auto found = entries.find(key);
        return found != entries.end() ? found->second : nullptr;
    };
    // One string per distinct text, shared by every row showing it: a node is in several groups,
    // and thousands of rows show the same few types.
    std::unordered_map<std::string_view, QString> texts;
    auto shared = [&texts](const nlohmann::ordered_json &text) -> QString {
        // The text is converted on its first appearance only. Later rows copy the QString, which
        // shares its data, so a node listed in ten groups is stored once.
        const std::string &utf8 = text.get_ref<const std::string &>();
        const auto [it, added] = texts.try_emplace(utf8);
        if (added)
            it->second = qStringFromJson(text);
        return it->second;
    };
    auto sharedMember = [&shared](const nlohmann::ordered_json &entry, const char *key) -> QString {
        if (!entry.is_object())
            return {};
        const auto found = entry.find(key);
        return found != entry.end() && found->is_string() ? shared(*found) : QString();
    };
    groups.reserve(size_t(selectors.size()));
    for (const QString &name : selectors) {
        const std::string key = name.toStdString();
        const nlohmann::ordered_json *entry = entryOf(key);
        GroupRows group;
        group.name = name;
        if (entry) {
            group.type = textMember(*entry, "type");
            group.now = textMember(*entry, "now");
            const auto all = entry->is_object() ? entry->find("all") : entry->end();
            if (entry->is_object() && all != entry->end() && all->is_array()) {
                group.nodes.reserve(all->size());
                for (const auto &member : *all) {
                    // Members that are not text are skipped, so a row number can be lower than the
                    // member's position in "all".
                    if (!member.is_string())
                        continue;
                    ProxyNodeModel::Node node;
                    node.name = shared(member);
                    const nlohmann::ordered_json *found = entryOf(member.get_ref<const std::string &>());
                    // A member without its own table entry still gets a row, with an empty type.
                    node.type = found ? sharedMember(*found, "type") : QString();
                    node.selected = node.name == group.now;
                    group.nodes.push_back(std::move(node));
                }
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

void ProxyGroupModel::update(const nlohmann::ordered_json &table, const QStringList &selectors,
                             const QHash<QString, int> &delays)
{
    apply(rowsOf(table, selectors), delays);
}

namespace {
// The benchmarks' check that the list arrived (markState): the groups and the largest one.
template<typename Groups>
void markNodeList(const Groups &groups)
{
    // Stays 0 when there are no groups.
    int largest = 0;
    for (const auto &group : groups)
        largest = std::max(largest, group.nodes->rowCount());
    markState(u"node-list groups "_s + QString::number(groups.size()) + u" largest "_s + QString::number(largest));
}
} // namespace

void ProxyGroupModel::apply(std::vector<GroupRows> groups, const QHash<QString, int> &delays)
{
    // Filled here, not by the worker: a result that came in meanwhile is not lost.
    for (GroupRows &group : groups) {
        for (ProxyNodeModel::Node &node : group.nodes) {
            // A node without a recorded result shows as not tested. The delays passed in may
            // record a timeout just as failed, so the remembered set restores the finer state;
            // without it, each refresh would turn timeouts into plain failures.
            node.delay = delays.value(node.name, ProxyNodeModel::kNotTested);
            if (node.delay == ProxyNodeModel::kFailed && m_timedOut.contains(node.name))
                node.delay = ProxyNodeModel::kTimedOut;
        }
    }

    // Groups are compared like nodes, by name and position, so a mere change of order leads to a
    // reset.
    bool sameGroups = groups.size() == m_groups.size();
    for (size_t i = 0; sameGroups && i < m_groups.size(); ++i)
        sameGroups = m_groups[i].name == groups[i].name;

    if (!sameGroups) {
        const bool countChanges = groups.size() != m_groups.size();
        beginResetModel();
        for (Group &group : m_groups)
            group.nodes->deleteLater(); // QML may still hold it until the reset is handled
        m_groups.clear();
        for (GroupRows &rows : groups) {
            Group group;
            group.name = rows.name;
            group.type = rows.type;
            group.now = rows.now;
            // Each node model is a child of this model, which owns it. It is filled before
            // endResetModel, so views find complete rows when they ask again.
            group.nodes = new ProxyNodeModel(this);
            group.nodes->setNodes(std::move(rows.nodes));
            m_groups.push_back(std::move(group));
        }
        endResetModel();
        if (countChanges)
            emit countChanged();
        markNodeList(m_groups);
        return;
    }
    for (size_t i = 0; i < m_groups.size(); ++i) {
        Group &group = m_groups[i];
        GroupRows &rows = groups[i];
        // The node model object is kept and only its contents change, so pointers handed out
        // through NodesRole stay valid and that role needs no change signal.
        group.nodes->setNodes(std::move(rows.nodes));
        if (rows.type != group.type || rows.now != group.now) {
            group.type = rows.type;
            group.now = rows.now;
            const QModelIndex changed = index(int(i));
            emit dataChanged(changed, changed, {TypeRole, NowRole});
        }
    }
    markNodeList(m_groups);
}

// A negative delay is a failure, and it becomes a timeout if the test ran at least the time limit.
// With a limit of 5000 ms and a start at 1000, a failure at 6200 took 5200 ms and counts as a
// timeout, while one at 3000 stays as it is. The start time is used once, then removed.
void ProxyGroupModel::setDelay(const QString &name, int delay)
{
    const auto started = m_testStarted.constFind(name);
    if (started != m_testStarted.cend()) {
        if (delay < 0 && m_clock.elapsed() - started.value() >= m_timeLimitMs)
            delay = ProxyNodeModel::kTimedOut;
        m_testStarted.erase(started);
    }
    // Any other result clears the mark, so an old timeout does not colour a later failure.
    if (delay == ProxyNodeModel::kTimedOut)
        m_timedOut.insert(name);
    else
        m_timedOut.remove(name);
    // The same node may be listed in several groups, so all are told. The signal afterwards
    // carries the adjusted value and is sent even if no row shows the name.
    for (Group &group : m_groups)
        group.nodes->setDelay(name, delay);
    emit delayChanged(name, delay);
}

// The first group that lists the node is enough, because apply and setDelay give a name the same
// delay in every group.
int ProxyGroupModel::delayOf(const QString &name) const
{
    for (const Group &group : m_groups) {
        const int row = group.nodes->rowOf(name);
        if (row >= 0)
            return group.nodes->nodes()[size_t(row)].delay;
    }
    return ProxyNodeModel::kNotTested;
}

// All names get the same start time, and a repeated test overwrites the earlier one, so the
// duration is measured from the latest start.
void ProxyGroupModel::noteTestsStarted(const QStringList &names)
{
    const qint64 now = m_clock.elapsed();
    for (const QString &name : names)
        m_testStarted.insert(name, now);
}

// An out-of-range row, including -1 for no selection, gives null. The model returned belongs to
// this object and is deleted at the next reset of the groups, so callers should not keep it beyond
// that.
ProxyNodeModel *ProxyGroupModel::nodesAt(int row) const
{
    return row >= 0 && size_t(row) < m_groups.size() ? m_groups[size_t(row)].nodes : nullptr;
}

QString ProxyGroupModel::nameAt(int row) const
{
    return row >= 0 && size_t(row) < m_groups.size() ? m_groups[size_t(row)].name : QString();
}

QString ProxyGroupModel::nowAt(int row) const
{
    return row >= 0 && size_t(row) < m_groups.size() ? m_groups[size_t(row)].now : QString();
}

// Searches by name and gives null for an unknown group. As with nodesAt, the pointer lasts until
// the groups are reset.
QObject *ProxyGroupModel::nodesOf(const QString &group) const
{
    for (const Group &entry : m_groups) {
        if (entry.name == group)
            return entry.nodes;
    }
    return nullptr;
}

} // namespace tavren
