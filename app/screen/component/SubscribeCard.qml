import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The subscription summary: "购买订阅" without a plan; else plan, expiry and traffic.
Pane {
    id: card
    objectName: "subscribeCard"

    property var subscribe: null
    readonly property bool hasPlan: SubscribeCards.hasPlan(subscribe)
    readonly property var desc: Translations.follow(SubscribeCards.desc(subscribe))
    readonly property var progress: Translations.follow(SubscribeCards.progress(subscribe))

    padding: 20
    Material.elevation: 2

    ColumnLayout {
        width: parent.width
        spacing: 8

        Label {
            text: Translations.tr("我的订阅")
            font.pixelSize: card.hasPlan ? 13 : 18
            opacity: card.hasPlan ? 0.7 : 1
        }

        Button {
            objectName: "buySubscription"
            visible: !card.hasPlan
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
            visible: card.hasPlan
            Layout.fillWidth: true
            text: SubscribeCards.planName(card.subscribe)
            font.pixelSize: 22
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "planDesc"
            visible: card.hasPlan
            Layout.fillWidth: true
            text: card.desc.text
            color: card.desc.expired ? "#e53935" : Material.foreground
            wrapMode: Text.Wrap
        }
        ProgressBar {
            visible: card.hasPlan
            Layout.fillWidth: true
            from: 0
            to: 1
            value: card.progress.fill
            Accessible.name: card.progress.text
        }
        Label {
            objectName: "trafficText"
            visible: card.hasPlan
            text: card.progress.text
            opacity: 0.8
        }
    }
}
