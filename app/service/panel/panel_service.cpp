/*
 * Fetches the panel's plans for the signed-in user and exposes them to the screens as list rows
 * plus a loading state. init() only schedules the first fetch, and reloadPlans() starts another on
 * demand; both end in updatePlans(), which takes the token from UserService, asks PanelProxy and
 * refills the model. The model keeps two parallel lists, the plans and their converted variants,
 * which must change together.
 */
#include "service/panel/panel_service.h"

#include "bean/json_text.h"
#include "bean/json_variant.h"
#include "runtime/async.h"
#include "service/panel/user_service.h"

#include <QPointer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tavren {

namespace {
// An absent value becomes an invalid QVariant, so a plan without a price stays distinct from one
// priced 0.
template <class T> QVariant optionalVariant(const std::optional<T> &value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}
} // namespace

int PlanListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_plans.size());
}

QVariant PlanListModel::data(const QModelIndex &index, int role) const
{
    // Rejects stale or foreign indexes before the row reaches at(), which requires a valid
    // position.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Plan &plan = m_plans.at(index.row());
    switch (role) {
    case IdRole:
        return optionalVariant(plan.id);
    case Qt::DisplayRole:
    case NameRole:
        return optionalVariant(plan.name);
    case ContentRole:
        return optionalVariant(plan.content);
    case MonthPriceRole:
        return optionalVariant(plan.month_price);
    case OnetimePriceRole:
        return optionalVariant(plan.onetime_price);
    case PlanRole:
        return m_planVariants.at(index.row());
    default:
        return {};
    }
}

QHash<int, QByteArray> PlanListModel::roleNames() const
{
    return {{IdRole, "planId"},
            {NameRole, "name"},
            {ContentRole, "content"},
            {MonthPriceRole, "monthPrice"},
            {OnetimePriceRole, "onetimePrice"},
            {PlanRole, "plan"}};
}

void PlanListModel::clear()
{
    if (m_plans.isEmpty())
        return;
    beginResetModel();
    m_plans.clear();
    m_planVariants.clear();
    endResetModel();
}

void PlanListModel::append(const Plan &plan)
{
    // The new row's number is the size before the append: with 3 plans it is row 3. Views must be
    // told before the lists grow.
    const int row = int(m_plans.size());
    beginInsertRows({}, row, row);
    m_plans.append(plan);
    m_planVariants.append(recordVariant(plan.toJson())); // converted once, not per read
    endInsertRows();
}

PanelService::PanelService(UserService &userService, QObject *parent)
    : QObject(parent), m_userService(userService), m_model(this)
{
}

std::optional<QString> PanelService::getToken()
{
    return m_userService.getToken();
}

QCoro::Task<PanelService *> PanelService::init()
{
    startDetached(_scheduledUpdate(), "panel service plan update");
    co_return this;
}

QCoro::Task<> PanelService::_scheduledUpdate()
{
    // The service may be destroyed during the wait, so the guard is tested before any member is
    // used.
    QPointer<PanelService> self(this);
    co_await delay(0ms);
    if (self)
        co_await updatePlans();
}

QCoro::Task<> PanelService::updatePlans()
{
    QPointer<PanelService> self(this);
    setPlansState(Loading);
    const std::optional<QString> token = getToken();
    if (!token) {
        setPlansState(Failed);
        co_return;
    }
    std::optional<QList<Plan>> plans;
    try {
        plans = co_await m_panelProxy.getPlans(*token);
    } catch (...) {
        // No panel address: the shop offers a retry; the caller still hears of it.
        if (self)
            setPlansState(Failed);
        throw;
    }
    if (!self)
        co_return;
    // A failed fetch leaves the earlier rows in place; only the state changes.
    if (!plans) {
        setPlansState(Failed);
        co_return;
    }
    // Each answer replaces the earlier plans, so a second sign-in does not list them twice.
    if (!m_model.plans().isEmpty()) {
        m_model.clear();
        emit plansChanged();
    }
    // Nothing suspends from the clearing to the last append, so overlapping updates cannot mix
    // their rows. Replacing 2 plans with 3 emits plansChanged four times; an empty answer still
    // ends as Loaded.
    for (const Plan &plan : *plans) {
        m_model.append(plan);
        emit plansChanged();
    }
    setPlansState(Loaded);
}

void PanelService::reloadPlans()
{
    startDetached(updatePlans(), "plan reload");
}

void PanelService::setPlansState(PlansState state)
{
    // The state starts as Loading, so the first update signals only its outcome.
    if (m_plansState == state)
        return;
    m_plansState = state;
    emit plansStateChanged();
}

} // namespace tavren
