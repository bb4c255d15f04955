import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// One plan of the shop: name, price with its period, description and "立即订阅".
// A press anywhere on it opens the plan's page.
Pane {
    id: card
    objectName: "planCard"

    required property var plan
    // The plan the user has now.
    property bool current: false

    width: 300
    padding: 20
    Material.elevation: 2

    Accessible.role: Accessible.Button
    Accessible.name: plan && plan.name ? plan.name : ""
    Accessible.description: current ? Translations.tr("当前套餐") : ""
    Accessible.onPressAction: PlanCards.press(card.plan)

    TapHandler {
        onTapped: PlanCards.press(card.plan)
    }

    background: Rectangle {
        radius: 4
        color: card.Material.backgroundColor
        border.width: card.current ? 2 : 0
        border.color: Material.accent
    }

    ColumnLayout {
        width: parent.width
        spacing: 12

        Label {
            objectName: "currentPlanMark"
            visible: card.current
            text: Translations.tr("当前套餐")
            color: "white"
            font.pixelSize: 12
            font.bold: true
            padding: 4
            leftPadding: 8
            rightPadding: 8
            background: Rectangle { radius: height / 2; color: Material.accent }
        }

        Label {
            objectName: "planName"
            Layout.fillWidth: true
            text: card.plan && card.plan.name ? card.plan.name : ""
            font.pixelSize: 22
            font.bold: true
            wrapMode: Text.Wrap
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: priceColumn.implicitHeight + 20
            radius: 8
            color: Material.theme === Material.Dark ? "#2a3242" : "#eef3fd"
            visible: PlanCards.priceText(card.plan).length > 0
            ColumnLayout {
                id: priceColumn
                anchors.centerIn: parent
                spacing: 2
                Label {
                    objectName: "planPrice"
                    Layout.alignment: Qt.AlignHCenter
                    text: "¥ " + PlanCards.priceText(card.plan)
                    font.pixelSize: 26
                    font.bold: true
                    color: Material.accent
                }
                Label {
                    objectName: "planPeriod"
                    Layout.alignment: Qt.AlignHCenter
                    text: Translations.tr(PlanCards.periodLabel(card.plan))
                    opacity: 0.7
                }
            }
        }

        Label {
            objectName: "planContent"
            Layout.fillWidth: true
            text: PlanCards.contentText(card.plan)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            opacity: 0.85
        }

        Button {
            Layout.fillWidth: true
            text: Translations.tr("立即订阅")
            Accessible.name: text
            Accessible.onPressAction: PlanCards.press(card.plan)
            onClicked: PlanCards.press(card.plan)
        }
    }
}
