#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQmlEngine>
#include <QTimer>
#include <QVariant>

#include <QCoroTask>

#include <vector>

namespace tavren {

class ClashService;
class ProxyGroupModel;
class ProxyNodeModel;
Q_MOC_INCLUDE("service/clash_service.h")
Q_MOC_INCLUDE("service/clash/proxy_group_model.h")

// The proxy page's texts and colours, the node choice, the delay tests with their progress, and
// the node update, each with its toasts.
class ProxyPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Group name -> "测试中 done/total" while a test of that group runs.
    Q_PROPERTY(QVariantMap progress READ progress NOTIFY progressChanged)
public:
    using QObject::QObject;

    // Absent or 0: not measured; -1: failed ("失败"); ProxyNodeModel::kTimedOut: "超时"; else
    // milliseconds. Bounds belong to the lower band (100 green, 500 light blue, 1000 blue).
    Q_INVOKABLE static QString delayText(const QVariant &delay);
    Q_INVOKABLE static QString delayColor(const QVariant &delay);

    // A press on a tile: asks the core to use `node` in `group`, then says how it went.
    Q_INVOKABLE void chooseNode(tavren::ClashService *clashService, const QString &group, const QString &node);
    // The delay test of a group's nodes, with toasts before and after and progress meanwhile.
    Q_INVOKABLE void testGroup(tavren::ClashService *clashService, const QString &group, const QStringList &nodes);
    // The delay test of one node from its tile: progress only, no toasts.
    Q_INVOKABLE void testNode(tavren::ClashService *clashService, const QString &group, const QString &node);
    // Fetches the subscription again; "节点更新完成" only when no error was shown on the way.
    Q_INVOKABLE void updateNodes(tavren::ClashService *clashService);
    Q_INVOKABLE static void toastAfterTurn(QObject *context, const QString &text);
    Q_INVOKABLE static void logDebug(const QString &line);

    QVariantMap progress() const { return m_progress; }

signals:
    void progressChanged();

private:
    QCoro::Task<> runTest(QPointer<ClashService> clash, QString group, QStringList nodes, bool toasts);
    QCoro::Task<> runUpdate(QPointer<ClashService> clash);
    void setProgress(const QString &group, int done, int total);

    QVariantMap m_progress;
    // A newer test of a group takes over its progress line.
    QHash<QString, int> m_testRuns;
};

// One tile's view of its node: the values a tile draws, read from the node model and changed
// only when that row changes, so a delay result touches the one tile that shows it.
class NodeTileData : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *nodes READ nodes WRITE setNodes NOTIFY nodesChanged)
    Q_PROPERTY(int row READ row WRITE setRow NOTIFY rowChanged)
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(bool selected READ selected NOTIFY selectedChanged)
    Q_PROPERTY(int delay READ delay NOTIFY delayChanged)
    Q_PROPERTY(QString delayText READ delayText NOTIFY delayChanged)
    Q_PROPERTY(QString delayColor READ delayColor NOTIFY delayChanged)
public:
    using QObject::QObject;

    QObject *nodes() const;
    void setNodes(QObject *nodes);
    int row() const { return m_row; }
    void setRow(int row);
    QString name() const { return m_name; }
    bool selected() const { return m_selected; }
    int delay() const { return m_delay; }
    QString delayText() const;
    QString delayColor() const;

signals:
    void nodesChanged();
    void rowChanged();
    void nameChanged();
    void selectedChanged();
    void delayChanged();

private:
    void read();

    QPointer<ProxyNodeModel> m_nodes;
    QMetaObject::Connection m_watch;
    QMetaObject::Connection m_resetWatch;
    int m_row = -1;
    QString m_name;
    bool m_selected = false;
    int m_delay = -2;
};

// The groups of the current mode as one flat list of rows: a header row per group, then its
// tiles a row at a time (as many per row as fit), so only what is on screen is ever built, also
// for a group of thousands of nodes. The tiles of a group can be narrowed by a search text and
// sorted by name or delay.
class ProxyRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractItemModel *groups READ groups WRITE setGroups NOTIFY groupsChanged)
    Q_PROPERTY(int columns READ columns WRITE setColumns NOTIFY columnsChanged)
    Q_PROPERTY(int groupCount READ groupCount NOTIFY layoutRebuilt)
    // Nodes shown over all groups (after the search).
    Q_PROPERTY(int shownNodes READ shownNodes NOTIFY layoutRebuilt)
    Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(SortOrder sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
public:
    enum Role {
        KindRole = Qt::UserRole + 1, // "header" or "tiles"
        GroupIndexRole,
        GroupNameRole,
        GroupNowRole,
        ExpandedRole,
        NodesRole,    // the group's ProxyNodeModel
        NodeRowsRole, // rows of that model shown in this row, left to right
        FirstRole,    // place of the first tile among the group's shown nodes
    };
    enum SortOrder { AsListed, ByName, ByDelay };
    Q_ENUM(SortOrder)

    explicit ProxyRowsModel(QObject *parent = nullptr);

    QAbstractItemModel *groups() const { return m_groups; }
    void setGroups(QAbstractItemModel *groups);
    int columns() const { return m_columns; }
    void setColumns(int columns);
    int groupCount() const;
    int shownNodes() const;
    QString filter() const { return m_filter; }
    void setFilter(const QString &filter);
    SortOrder sortOrder() const { return m_sortOrder; }
    void setSortOrder(SortOrder order);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A tap on a header opens or closes its group.
    Q_INVOKABLE void toggle(int groupIndex);
    Q_INVOKABLE QStringList nodeNames(int groupIndex) const;
    Q_INVOKABLE QString groupName(int groupIndex) const;
    Q_INVOKABLE QStringList groupNames() const;
    // The shown nodes of a group, in their shown order: count, name at a place, and the list row
    // that holds a place (-1 when the group is closed or the place is out of range).
    Q_INVOKABLE int shownCount(int groupIndex) const;
    Q_INVOKABLE QString shownName(int groupIndex, int place) const;
    Q_INVOKABLE int rowOfPlace(int groupIndex, int place) const;
    // The place of the group's "now" among its shown nodes, or 0.
    Q_INVOKABLE int placeOfNow(int groupIndex) const;

    // Names compare without case and width: "hk" and "ＨＫ" both find "香港 HK-01".
    static QString searchKey(const QString &text);

signals:
    void groupsChanged();
    void columnsChanged();
    void filterChanged();
    void sortOrderChanged();
    void layoutRebuilt();

private:
    struct Row {
        int group;
        int first; // -1 for the header; else a place among the group's shown nodes
        int count;
        bool operator==(const Row &) const = default;
    };
    struct View {
        std::vector<int> order; // rows of the node model, shown order
        std::vector<QString> keys; // search keys by node row, built on the first search
    };
    void rebuild(bool reopenAll);
    void watchNodes();
    void nodesChanged(const QList<int> &roles);
    void forgetKeys(QAbstractItemModel *nodes);
    std::vector<int> viewOrder(int group);
    ProxyGroupModel *groupModel() const;
    ProxyNodeModel *nodesOf(int group) const;

    QPointer<QAbstractItemModel> m_groups;
    int m_columns = 1;
    QString m_filter; // as a search key
    QString m_filterText;
    SortOrder m_sortOrder = AsListed;
    std::vector<Row> m_rows;
    std::vector<bool> m_expanded;
    std::vector<View> m_views;
    std::vector<QMetaObject::Connection> m_nodeConnections;
    // Sorted by delay, results arriving during a test reorder the tiles at most a few times a second.
    QTimer m_resort;
};

} // namespace tavren
