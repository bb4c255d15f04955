#pragma once

#include "bean/sub_plan.h"
#include "runtime/service_registry.h"
#include "service/panel/panel_proxy.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QList>
#include <QObject>

#include <optional>

namespace tavren {

class UserService;

// The shop's plans, in the panel's order, as a list model for the screens.
class PlanListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        NameRole,
        ContentRole,
        MonthPriceRole,
        OnetimePriceRole,
        PlanRole, // the whole record as a JSON map
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Plan> &plans() const { return m_plans; }
    void clear();
    void append(const Plan &plan);

private:
    QList<Plan> m_plans;
    QList<QVariant> m_planVariants;
};

// Keeps the list of plans for the shop.
// A plain registry object: no start or close hooks.
class PanelService : public QObject {
    Q_OBJECT
    Q_PROPERTY(PlanListModel *plans READ planModel CONSTANT)
    // Where the plan list stands, for the shop's loading, empty and failed states.
    Q_PROPERTY(PlansState plansState READ plansState NOTIFY plansStateChanged)

public:
    enum PlansState { Loading, Loaded, Failed };
    Q_ENUM(PlansState)

    explicit PanelService(UserService &userService, QObject *parent = nullptr);

    // Schedules updatePlans() right after the current step; completes with the service at once.
    QCoro::Task<PanelService *> init();
    // Asks the panel for the plans and, when it answers, replaces the list with them (a later
    // sign-in in the same run updates again; the list never holds a plan twice). The no-base
    // error of the panel client reaches the caller.
    QCoro::Task<> updatePlans();
    // The shop's retry, and the refresh after a payment: updatePlans() without waiting.
    Q_INVOKABLE void reloadPlans();
    PlansState plansState() const { return m_plansState; }
    std::optional<QString> getToken();

    const QList<Plan> &plans() const { return m_model.plans(); }
    PlanListModel *planModel() { return &m_model; }

signals:
    // After each plan added, and after the list was emptied for an update.
    void plansChanged();
    void plansStateChanged();

private:
    QCoro::Task<> _scheduledUpdate();
    void setPlansState(PlansState state);

    UserService &m_userService;
    PanelProxy m_panelProxy;
    PlanListModel m_model;
    PlansState m_plansState = Loading;
};

} // namespace tavren
