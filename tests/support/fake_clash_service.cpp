/*
 * Answers the screens' calls by appending a line of text to a list and, for some of them, changing
 * the state straight away. Those calls go through the same setters a test uses directly, so the
 * notify signals are emitted either way, after the field has its new value. Choosing a node
 * updates the group's node model first and then reports the group's row as changed, since the
 * group reads its current node from that model.
 */
#include "support/fake_clash_service.h"

using namespace Qt::StringLiterals;

namespace tavren::test {

QVariant FakeNodeModel::data(const QModelIndex &index, int role) const
{
    // A valid index has no negative row, so the cast to size_t below cannot wrap.
    if (!index.isValid() || index.row() >= int(nodes.size()))
        return {};
    const Node &node = nodes[size_t(index.row())];
    switch (role) {
    case NameRole:
        return node.name;
    case TypeRole:
        return u"Shadowsocks"_s;
    case SelectedRole:
        // Selection is worked out by name and not stored per node, so two nodes with the same name
        // would both show as selected.
        return node.name == now;
    case DelayRole:
        return node.delay;
    default:
        return {};
    }
}

QHash<int, QByteArray> FakeNodeModel::roleNames() const
{
    return {{NameRole, "name"}, {TypeRole, "type"}, {SelectedRole, "selected"}, {DelayRole, "delay"}};
}

void FakeNodeModel::reset(std::vector<Node> list, QString nowName)
{
    beginResetModel();
    nodes = std::move(list);
    now = std::move(nowName);
    endResetModel();
}

void FakeNodeModel::setNow(const QString &name)
{
    now = name;
    // Both the old and the new selection change, so the whole range is reported. An empty list has
    // no last row to name, and only the field is set. The name is not checked against the nodes.
    if (!nodes.empty())
        emit dataChanged(index(0), index(int(nodes.size()) - 1), {SelectedRole});
}

void FakeNodeModel::setDelay(int row, QVariant delay)
{
    // The row must exist; it is not checked.
    nodes[size_t(row)].delay = std::move(delay);
    emit dataChanged(index(row), index(row), {DelayRole});
}

QVariant FakeGroupModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(groups.size()))
        return {};
    const Group &group = groups[size_t(index.row())];
    switch (role) {
    case NameRole:
        return group.name;
    case TypeRole:
        return u"Selector"_s;
    case NowRole:
        return group.nodes->now;
    case NodesRole:
        // The group keeps ownership, so the pointer holds only until the next reset().
        return QVariant::fromValue(static_cast<QAbstractItemModel *>(group.nodes.get()));
    default:
        return {};
    }
}

QHash<int, QByteArray> FakeGroupModel::roleNames() const
{
    return {{NameRole, "name"}, {TypeRole, "type"}, {NowRole, "now"}, {NodesRole, "nodes"}};
}

void FakeGroupModel::reset(std::vector<std::pair<QString, std::vector<FakeNodeModel::Node>>> list)
{
    beginResetModel();
    // Destroys the old node models, and with them pointers handed out earlier.
    groups.clear();
    for (auto &[name, nodes] : list) {
        Group group{name, std::make_unique<FakeNodeModel>()};
        // Taken before the nodes are moved away on the next line. The first node becomes the
        // current one: A, B gives A, and an empty group gives an empty name.
        const QString now = nodes.empty() ? QString() : nodes.front().name;
        group.nodes->reset(std::move(nodes), now);
        groups.push_back(std::move(group));
    }
    endResetModel();
}

void FakeGroupModel::nowChanged(int group)
{
    emit dataChanged(index(group), index(group), {NowRole});
}

QString FakeClashService::mode() const
{
    // An unset config converts to an empty map, so the mode reads "direct" until one is given.
    const QString value = configEntity.toMap().value(u"mode"_s).toString();
    return value.isEmpty() ? u"direct"_s : value;
}

void FakeClashService::setMode(const QString &value)
{
    // Replaces the whole map, so other keys set by a test are lost.
    configEntity = QVariantMap{{u"mode"_s, value}, {u"mixed-port"_s, 7896}};
    emit configEntityChanged();
}

void FakeClashService::setProxyEnabled(bool enabled)
{
    systemProxyEnabled = enabled;
    emit systemProxyEnabledChanged();
}

void FakeClashService::setNowProxyName(const QString &name)
{
    nowProxyName = name;
    emit nowProxyNameChanged();
}

void FakeClashService::setHasProxies(bool has)
{
    hasProxies = has;
    emit hasProxiesChanged();
}

void FakeClashService::setSystemProxyQml()
{
    calls.append(u"setSystemProxy"_s);
    setProxyEnabled(true);
}

void FakeClashService::clearSystemProxyQml(bool)
{
    calls.append(u"clearSystemProxy"_s);
    setProxyEnabled(false);
}

bool FakeClashService::changeConfigFieldQml(const QString &name, const QVariant &value)
{
    // Setting mode to rule is recorded as "changeConfigField mode rule". Only the mode changes
    // state; other fields are just recorded and still report success.
    calls.append(u"changeConfigField "_s + name + u' ' + value.toString());
    if (name == u"mode"_s)
        setMode(value.toString());
    return true;
}

void FakeClashService::updateNowProxyNameQml()
{
    calls.append(u"updateNowProxyName"_s);
}

bool FakeClashService::changeProxyQml(const QString &group, const QString &node)
{
    calls.append(u"changeProxy "_s + group + u' ' + node);
    // Checked after recording, so a test can see the request although nothing changed.
    if (refuseChange)
        return false;
    for (size_t g = 0; g < groups.groups.size(); ++g) {
        if (groups.groups[g].name == group) {
            groups.groups[g].nodes->setNow(node);
            groups.nowChanged(int(g));
        }
    }
    // Also reached when no group has that name.
    return true;
}

void FakeClashService::testAllProxiesQml(const QStringList &names)
{
    // Only the count is kept: two names give "testAllProxies 2".
    calls.append(u"testAllProxies "_s + QString::number(names.size()));
}

void FakeClashService::reloadProxiesQml()
{
    calls.append(u"reloadProxies"_s);
}

} // namespace tavren::test
