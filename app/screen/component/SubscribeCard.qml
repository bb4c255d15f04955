import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The subscription summary: a loading state until the first answer; "购买订阅" only when the
// panel says there is no plan; else plan, expiry and traffic, with "续费" once it has expired.
Pane {
    id: card
    objectName: "subscribeCard"

    property var subscribe: null
    // Whether the first answer about the subscription has come (panel or cache).
    property bool loaded: true
    readonly property bool hasPlan: SubscribeCards.hasPlan(subscribe)
    // An earlier user's record is not shown while this one's loads.
    readonly property bool showPlan: loaded && hasPlan
    readonly property bool noPlan: loaded && subscribe !== null && subscribe !== undefined && !hasPlan
    readonly property bool unavailable: loaded && (subscribe === null || subscribe === undefined)
    readonly property var desc: Translations.follow(SubscribeCards.desc(subscribe))
    readonly property var progress: Translations.follow(SubscribeCards.progress(subscribe))

    padding: 20
    Material.elevation: 2

    ColumnLayout {
        width: parent.width
        spacing: 8

        Label {
            text: Translations.tr("我的订阅")
            font.pixelSize: card.showPlan ? 13 : 18
            opacity: card.showPlan ? 0.7 : 1
        }

        RowLayout {
            objectName: "subscribeLoading"
            visible: !card.loaded
            spacing: 8
            BusyIndicator {
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                running: parent.visible
            }
            Label {
                text: Translations.tr("正在加载订阅信息")
                opacity: 0.8
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        RowLayout {
            objectName: "subscribeUnavailable"
            visible: card.unavailable
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: Translations.tr("暂时无法获取订阅信息")
                wrapMode: Text.Wrap
                opacity: 0.8
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            FormButton {
                objectName: "subscribeRetry"
                text: Translations.tr("重试")
                onActivated: if (Services.userService) Services.userService.refreshSubscribe()
            }
        }

        Button {
            objectName: "buySubscription"
            visible: card.noPlan
            text: "+  " + Translations.tr("购买订阅")
            Accessible.name: Translations.tr("购买订阅")
            Accessible.onPressAction: clicked()
            onClicked: {
                if (Services.tabController)
                    Services.tabController.animateTo(1)
            }
        }

        Label {
            objectName: "planName"
            visible: card.showPlan
            Layout.fillWidth: true
            text: SubscribeCards.planName(card.subscribe)
            font.pixelSize: 22
            font.bold: true
            wrapMode: Text.Wrap
        }
        RowLayout {
            visible: card.showPlan
            Layout.fillWidth: true
            spacing: 12
            Label {
                objectName: "planDesc"
                Layout.fillWidth: true
                text: card.desc.text
                color: card.desc.expired ? "#e53935" : Material.foreground
                wrapMode: Text.Wrap
            }
            // An expired plan is renewed on its own plan page.
            FormButton {
                objectName: "renewButton"
                visible: card.desc.expired === true
                text: Translations.tr("续费")
                highlighted: true
                onActivated: PlanCards.press({ "id": card.subscribe.plan_id })
            }
        }
        ProgressBar {
            visible: card.showPlan
            Layout.fillWidth: true
            from: 0
            to: 1
            value: card.progress.fill
            Accessible.name: card.progress.text
        }
        Label {
            objectName: "trafficText"
            visible: card.showPlan
            text: card.progress.text
            opacity: 0.8
        }
    }
}
