#pragma once

// The types of the component libraries that QML meets as property values. The objects come from
// C++ (the registry and the services), so QML may use them but never build one.

#include "service/clash/proxy_group_model.h"
#include "service/clash_service.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"

#include <QQmlEngine>

namespace tavren::qml {

struct ClashServiceForeign {
    Q_GADGET
    QML_FOREIGN(tavren::ClashService)
    QML_NAMED_ELEMENT(ClashService)
    QML_UNCREATABLE("created by the service start-up")
};

struct ProxyGroupModelForeign {
    Q_GADGET
    QML_FOREIGN(tavren::ProxyGroupModel)
    QML_NAMED_ELEMENT(ProxyGroupModel)
    QML_UNCREATABLE("ClashService.groups")
};

struct ProxyNodeModelForeign {
    Q_GADGET
    QML_FOREIGN(tavren::ProxyNodeModel)
    QML_NAMED_ELEMENT(ProxyNodeModel)
    QML_UNCREATABLE("a group's nodes")
};

struct UserServiceForeign {
    Q_GADGET
    QML_FOREIGN(tavren::UserService)
    QML_NAMED_ELEMENT(UserService)
    QML_UNCREATABLE("created by the service start-up")
};

struct PanelServiceForeign {
    Q_GADGET
    QML_FOREIGN(tavren::PanelService)
    QML_NAMED_ELEMENT(PanelService)
    QML_UNCREATABLE("created by the service start-up")
};

struct PlanListModelForeign {
    Q_GADGET
    QML_FOREIGN(tavren::PlanListModel)
    QML_NAMED_ELEMENT(PlanListModel)
    QML_UNCREATABLE("PanelService.plans")
};

} // namespace tavren::qml
