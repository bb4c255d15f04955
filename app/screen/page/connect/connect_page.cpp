#include "screen/page/connect/connect_page.h"

#include "runtime/async.h"
#include "runtime/logging.h"
#include "service/clash_service.h"
#include "translation/clash_translation.h"

using namespace Qt::StringLiterals;

namespace tavren {

bool ConnectPageState::isGlobal(const QVariant &configEntity)
{
    const QVariant mode = configEntity.toMap().value(u"mode"_s);
    const QString value = mode.isNull() ? u"rule"_s : mode.toString();
    return value == u"global"_s;
}

QString ConnectPageState::modeLabel(bool global)
{
    return translate(global ? u"全局模式"_s : u"规则模式"_s);
}

QString ConnectPageState::nodeLabel(const QString &nowProxyName)
{
    return nowProxyName.isEmpty() ? translate(u"选择节点"_s) : nowProxyName;
}

void ConnectPageState::changeMode(ClashService *clashService, bool global)
{
    if (!clashService)
        return;
    try {
        clashService->changeConfigField(u"mode"_s, global ? "global" : "rule");
    } catch (const std::exception &e) {
        qCWarning(lcConnect).noquote() << u"mode change not read back: "_s + QString::fromUtf8(e.what());
    }
    // Its answer is not waited for.
    startDetached(clashService->updateNowProxyName(), "update node name");
}

void ConnectPageState::logPowerDone(bool wasEnabled)
{
    qCDebug(lcConnect).noquote() << (wasEnabled ? u"clear proxy ok"_s : u"set proxy ok"_s);
}

} // namespace tavren
