#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQmlEngine>
#include <QVariant>

#include <vector>

namespace tavren {

class ClashService;
Q_MOC_INCLUDE("service/clash_service.h")

// The proxy page's texts and colours, and the node choice with its toasts.
class ProxyPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // Absent or 0: not measured; negative: failed; else milliseconds. Bounds belong to the
    // lower band (100 green, 500 light blue, 1000 blue).
    Q_INVOKABLE static QString delayText(const QVariant &delay);
    Q_INVOKABLE static QString delayColor(const QVariant &delay);

    // A press on a tile: asks the core to use `node` in `group`, then says how it went.
    Q_INVOKABLE void chooseNode(tavren::ClashService *clashService, const QString &group, const QString &node);
    Q_INVOKABLE static void toastAfterTurn(QObject *context, const QString &text);
    Q_INVOKABLE static void logDebug(const QString &line);
};

// The groups of the current mode as one flat list of rows: a header row per group, then its
// tiles a row at a time (as many per row as fit), so only what is on screen is ever built, also
// for a group of thousands of nodes.
class ProxyRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel *groups READ groups WRITE setGroups NOTIFY groupsChanged)
    Q_PROPERTY(int columns READ columns WRITE setColumns NOTIFY columnsChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY layoutRebuilt)
public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "header" or "tiles"
        GroupIndexRole,
        GroupNameRole,
        GroupNowRole,
        ExpandedRole,
        TilesRole, // list of {name, delay, selected, index}
    };

    explicit ProxyRowsModel(QObject *parent = nullptr);

    QAbstractItemModel *groups() const { return m_groups; }
    void setGroups(QAbstractItemModel *groups);
    int columns() const { return m_columns; }
    void setColumns(int columns);
    int groupCount() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A tap on a header opens or closes its group.
    Q_INVOKABLE void toggle(int groupIndex);
    Q_INVOKABLE QStringList nodeNames(int groupIndex) const;
    Q_INVOKABLE QString groupName(int groupIndex) const;
    Q_INVOKABLE QStringList groupNames() const;

signals:
    void groupsChanged();
    void columnsChanged();
    void layoutRebuilt();

private:
    struct Row {
        int group;
        int first; // -1 for the header
        int count;
        bool operator==(const Row &) const = default;
    };
    void rebuild(bool reopenAll);
    void watchNodes();
    void nodesChanged(QAbstractItemModel *nodes, int firstRow, int lastRow);
    QAbstractItemModel *nodesOf(int group) const;
    int groupRole(const char *name) const;
    QVariant groupData(int group, const char *role) const;

    QPointer<QAbstractItemModel> m_groups;
    int m_columns = 1;
    std::vector<Row> m_rows;
    std::vector<bool> m_expanded;
    std::vector<QMetaObject::Connection> m_nodeConnections;
};

} // namespace tavren
