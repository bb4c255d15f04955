#include "screen/page/connect/connect_page.h"

#include "runtime/logging.h"
#include "translation/clash_translation.h"


using namespace Qt::StringLiterals;

namespace tavren {

bool ConnectPage::isGlobal(const QVariant &configEntity)
{
    const QVariant mode = configEntity.toMap().value(u"mode"_s);
    const QString value = mode.isNull() ? u"rule"_s : mode.toString();
    return value == u"global"_s;
}

QString ConnectPage::modeLabel(bool global)
{
    return translate(global ? u"全局模式"_s : u"规则模式"_s);
}

QString ConnectPage::nodeLabel(const QString &nowProxyName)
{
    return nowProxyName.isEmpty() ? translate(u"选择节点"_s) : nowProxyName;
}

void ConnectPage::changeMode(QObject *clashService, bool global)
{
    if (!clashService)
        return;
    bool applied = false;
    QMetaObject::invokeMethod(clashService, "changeConfigFieldQml", Q_RETURN_ARG(bool, applied),
                              Q_ARG(QString, u"mode"_s), Q_ARG(QVariant, QVariant(global ? u"global"_s : u"rule"_s)));
    // Its answer is not waited for.
    QMetaObject::invokeMethod(clashService, "updateNowProxyNameQml");
}

void ConnectPage::logPowerDone(bool wasEnabled)
{
    qCDebug(lcConnect).noquote() << (wasEnabled ? u"clear proxy ok"_s : u"set proxy ok"_s);
}

} // namespace tavren
