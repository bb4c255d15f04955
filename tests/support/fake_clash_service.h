/*
 * Keeps the state in public fields that a test sets and the screens read as properties, with a
 * two-level list in which each group row owns the model of its nodes. What the screens request
 * comes back to the test as lines of text. Assigning a field directly in C++ emits nothing, so a
 * change that a screen should notice has to go through a setter or be followed by the matching
 * signal.
 */
#pragma once

// A stand-in for the core service as the screens see it: the same properties, list models and
// invokable operations, driven by the test. Screens reach it through AppServices.

#include <QAbstractListModel>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <vector>

namespace tavren::test {

class FakeNodeModel : public QAbstractListModel {
    Q_OBJECT
public:
    // The group model's roles start at the same number, so SelectedRole here equals NowRole there;
    // a role is only meaningful with its own model.
    enum Role { NameRole = Qt::UserRole + 1, TypeRole, SelectedRole, DelayRole };
    struct Node {
        QString name;
        QVariant delay; // null: never measured
    };

    // A flat list: a valid parent is a row, and rows have no children.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(nodes.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void reset(std::vector<Node> list, QString now);
    void setNow(const QString &now);
    void setDelay(int row, QVariant delay);

    std::vector<Node> nodes;
    // Name of the selected node, empty for none; setNow() also tells the views.
    QString now;
};

class FakeGroupModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, TypeRole, NowRole, NodesRole };

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(groups.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    struct Group {
        QString name;
        // Held by pointer because a QObject can be neither copied nor moved. The model's address
        // therefore stays the same when the vector of groups grows.
        std::unique_ptr<FakeNodeModel> nodes;
    };
    void reset(std::vector<std::pair<QString, std::vector<FakeNodeModel::Node>>> groups);
    // The index must be below rowCount(), and the pointer is good only until reset().
    FakeNodeModel *nodes(int group) const { return groups[size_t(group)].nodes.get(); }
    // To be called after setNow() on the group's node model, which does not itself notify this
    // one.
    void nowChanged(int group);

    std::vector<Group> groups;
};

class FakeClashService : public QObject {
    Q_OBJECT
    Q_PROPERTY(double uploadSpeed MEMBER uploadSpeed NOTIFY uploadSpeedChanged)
    Q_PROPERTY(double downloadSpeed MEMBER downloadSpeed NOTIFY downloadSpeedChanged)
    Q_PROPERTY(bool systemProxyEnabled MEMBER systemProxyEnabled NOTIFY systemProxyEnabledChanged)
    Q_PROPERTY(QString nowProxyName MEMBER nowProxyName NOTIFY nowProxyNameChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY configEntityChanged)
    Q_PROPERTY(QVariant configEntity MEMBER configEntity NOTIFY configEntityChanged)
    Q_PROPERTY(bool hasProxies MEMBER hasProxies NOTIFY hasProxiesChanged)
    Q_PROPERTY(QAbstractListModel *groups READ groupModel CONSTANT)
    Q_PROPERTY(bool loading MEMBER loading NOTIFY loadingChanged)
public:
    // The two speeds and the loading flag have no setter here. Writing them with setProperty()
    // emits their signal, while a plain assignment needs the signal emitted by hand.
    double uploadSpeed = 0;
    double downloadSpeed = 0;
    bool systemProxyEnabled = false;
    QString nowProxyName;
    QVariant configEntity;
    bool hasProxies = false;
    bool loading = false;
    // Lives as long as the service, so its address can be a constant property; changes in content
    // are reported by the model's own signals.
    FakeGroupModel groups;
    // What the screens asked, one line per call ("changeProxy G N").
    QStringList calls;
    // Makes changeProxyQml() return false and leave the selection alone; the other operations
    // ignore it.
    bool refuseChange = false;

    QString mode() const;
    QAbstractListModel *groupModel() { return &groups; }

    void setMode(const QString &mode);
    void setProxyEnabled(bool enabled);
    void setNowProxyName(const QString &name);
    void setHasProxies(bool has);

    // The core service's invokables for the screens, by the same names.
    Q_INVOKABLE void setSystemProxyQml();
    Q_INVOKABLE void clearSystemProxyQml(bool permanent = true);
    Q_INVOKABLE bool changeConfigFieldQml(const QString &name, const QVariant &value);
    Q_INVOKABLE void updateNowProxyNameQml();
    Q_INVOKABLE bool changeProxyQml(const QString &group, const QString &node);
    Q_INVOKABLE void testAllProxiesQml(const QStringList &names);
    Q_INVOKABLE void reloadProxiesQml();

signals:
    void uploadSpeedChanged();
    void downloadSpeedChanged();
    void systemProxyEnabledChanged();
    void nowProxyNameChanged();
    void configEntityChanged();
    void hasProxiesChanged();
    void loadingChanged();
};

} // namespace tavren::test
