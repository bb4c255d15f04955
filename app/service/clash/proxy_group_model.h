#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QHash>
#include <QMultiHash>
#include <QList>
#include <QPointer>
#include <QSet>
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
    // delay role: milliseconds of the last test; -1 the test failed; kTimedOut (-3) it failed
    // only when the time limit ran out; kNotTested (-2) never tested in this run.
    static constexpr int kNotTested = -2;
    static constexpr int kFailed = -1;
    static constexpr int kTimedOut = -3;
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
    // Updates the delay of every row with that name (one dataChanged per row, that row only).
    void setDelay(const QString &name, int delay);
    const std::vector<Node> &nodes() const { return m_nodes; }
    // The first row of a name, or -1.
    Q_INVOKABLE int rowOf(const QString &name) const { return m_rowOf.value(name, -1); }

signals:
    void countChanged();

private:
    void indexNames();

    std::vector<Node> m_nodes;
    // A result finds its row without a walk over thousands of names.
    QMultiHash<QString, int> m_rowOf;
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

    // One group's rows as plain values; delays are filled in when the rows are taken.
    struct GroupRows {
        QString name;
        QString type;
        QString now;
        std::vector<ProxyNodeModel::Node> nodes;
    };
    // The rows of the chosen groups from the core's group table. Touches no model, so a table of
    // thousands of nodes can be read on a worker.
    static std::vector<GroupRows> rowsOf(const nlohmann::ordered_json &table, const QStringList &selectors);
    // Takes rows from rowsOf. Rows whose group stays keep their node model (updated in place);
    // only a changed list of groups resets the model.
    void apply(std::vector<GroupRows> groups, const QHash<QString, int> &delays);
    // Rebuilds from the core's group table and the chosen group names (rowsOf, then apply).
    void update(const nlohmann::ordered_json &table, const QStringList &selectors,
                const QHash<QString, int> &delays);
    void setDelay(const QString &name, int delay);
    // Tests of these nodes start now: a failed result that comes after the core's time limit
    // is shown as a time-out rather than a failure.
    Q_INVOKABLE void noteTestsStarted(const QStringList &names);
    void setTimeLimit(qint64 ms) { m_timeLimitMs = ms; }

    // The node model of a group, or null.
    Q_INVOKABLE QObject *nodesOf(const QString &group) const;
    // A node's last delay as its tiles show it (kNotTested when no group lists it).
    Q_INVOKABLE int delayOf(const QString &name) const;
    ProxyNodeModel *nodesAt(int row) const;
    QString nameAt(int row) const;
    QString nowAt(int row) const;

signals:
    void countChanged();
    // After the tiles of that node have changed.
    void delayChanged(const QString &name, int delay);

private:
    struct Group {
        QString name;
        QString type;
        QString now;
        ProxyNodeModel *nodes = nullptr; // owned by this model
    };
    std::vector<Group> m_groups;
    QElapsedTimer m_clock;
    QHash<QString, qint64> m_testStarted;
    // The service records -1 for both; the tiles keep telling a time-out apart when redrawn.
    QSet<QString> m_timedOut;
    // The core gives up on a test after 5 s; a failure close to that is its time-out.
    qint64 m_timeLimitMs = 4500;
};

} // namespace tavren
