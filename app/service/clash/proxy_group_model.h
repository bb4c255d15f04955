#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace tavren {

// The nodes of one selector group, in the group's "all" order.
// Roles: name (text), type (the node's type in the core's table, empty when unknown),
// selected (bool: the group's "now"), delay (int, see below).
class ProxyNodeModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    // delay role: milliseconds of the last test; -1 the test failed or timed out;
    // kNotTested (-2) never tested in this run.
    static constexpr int kNotTested = -2;
    static constexpr int kFailed = -1;
    enum Role { NameRole = Qt::UserRole + 1, TypeRole, SelectedRole, DelayRole };

    explicit ProxyNodeModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    struct Node {
        QString name;
        QString type;
        bool selected = false;
        int delay = kNotTested;
    };
    // Replaces the rows; a list of the same names is updated row by row instead of reset.
    void setNodes(std::vector<Node> nodes);
    // Updates the delay of every row with that name (one dataChanged per row).
    void setDelay(const QString &name, int delay);
    const std::vector<Node> &nodes() const { return m_nodes; }

signals:
    void countChanged();

private:
    std::vector<Node> m_nodes;
};

// One row per selector group for the current mode, in the order getSelectors() gives.
// Roles: name, type (text), now (text: the group's selected node), nodes (ProxyNodeModel*).
class ProxyGroupModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { NameRole = Qt::UserRole + 1, TypeRole, NowRole, NodesRole };

    explicit ProxyGroupModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rebuilds from the core's group table and the chosen group names. Rows whose group stays keep
    // their node model (updated in place); only a changed list of groups resets the model.
    void update(const nlohmann::ordered_json &table, const QStringList &selectors,
                const QHash<QString, int> &delays);
    void setDelay(const QString &name, int delay);

    // The node model of a group, or null.
    Q_INVOKABLE QObject *nodesOf(const QString &group) const;

signals:
    void countChanged();

private:
    struct Group {
        QString name;
        QString type;
        QString now;
        ProxyNodeModel *nodes = nullptr; // owned by this model
    };
    std::vector<Group> m_groups;
};

} // namespace tavren
