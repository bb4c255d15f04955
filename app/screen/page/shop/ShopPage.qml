import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The shop tab: the panel's plans as cards in centred, wrapping rows, the user's own plan
// marked; a loading, an empty and a failed state (with a retry). A closed plan window brings the
// hint; the in-app page's result brings its own dialog.
Page {
    id: page
    objectName: "shopPage"

    readonly property var panelService: Services.panelService
    readonly property var planModel: panelService ? panelService.plans : null
    readonly property int plansState: panelService ? panelService.plansState : PanelService.Loading
    readonly property var subscribe: Services.userService ? Services.userService.subscribe : null
    // Plans once listed stay shown while a later update runs or fails.
    readonly property bool listed: repeater.count > 0

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: flow.height + 48
        clip: true
        visible: page.listed
        ScrollBar.vertical: ScrollBar {}

        Flow {
            id: flow
            readonly property int cardWidth: 300
            // As many cards as fit side by side; the rows stay centred.
            readonly property int columns: Math.max(1, Math.floor((flick.width - 24 + spacing) / (cardWidth + spacing)))
            y: 24
            x: Math.max(0, (flick.width - width) / 2)
            width: Math.max(0, Math.min(repeater.count, columns) * (cardWidth + spacing) - spacing)
            spacing: 20

            Repeater {
                id: repeater
                model: page.planModel
                // The model's "plan" role fills the card's required property.
                delegate: PlanCard {
                    current: PlanCards.isCurrentPlan(plan, page.subscribe)
                }
            }
        }
    }

    ColumnLayout {
        objectName: "shopLoading"
        anchors.centerIn: parent
        visible: page.plansState === PanelService.Loading && repeater.count === 0
        spacing: 12
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: parent.visible
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: Translations.tr("正在加载套餐")
            opacity: 0.8
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    EmptyStateView {
        objectName: "shopEmpty"
        anchors.centerIn: parent
        visible: page.plansState === PanelService.Loaded && repeater.count === 0
        title: Translations.tr("暂无可购买的套餐")
    }

    ColumnLayout {
        objectName: "shopFailed"
        anchors.centerIn: parent
        visible: page.plansState === PanelService.Failed && repeater.count === 0
        spacing: 12
        EmptyStateView {
            Layout.alignment: Qt.AlignHCenter
            title: Translations.tr("套餐加载失败")
            subtitle: Translations.tr("请检查网络后重试")
            icon: "qrc:/qt/qml/Tavren/assets/images/icons/wifi_off.svg"
        }
        FormButton {
            objectName: "shopRetry"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 160
            highlighted: true
            text: Translations.tr("重试")
            onActivated: if (page.panelService) page.panelService.reloadPlans()
        }
    }

    AppDialog {
        id: dialog
        buttons: [Translations.tr("OK")]
        onButtonPressed: close()
        onClosed: PlanCards.dialogOpen = false
        onOpened: PlanCards.dialogOpen = true
    }
    // A dialog that goes away with the page never reports its closing.
    Component.onDestruction: PlanCards.dialogOpen = false

    Connections {
        target: PlanCards
        function onDialogRequested(title, text) {
            dialog.title = title
            dialog.text = text
            dialog.open()
        }
        function onShopUnreachable() {
            Toast.show(Translations.tr("暂时无法连接商店，请稍后重试"))
        }
        function onMobilePageRequested(url) {
            Navigator.push("MobileWebView", { "url": url, "onResult": function(result) { PlanCards._handleWebViewResult(result) } })
        }
    }
}
