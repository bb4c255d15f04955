import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The shop tab: the panel's plans as cards in centred, wrapping rows. A closed plan window
// brings the hint; the in-app page's result brings its own dialog.
Page {
    id: page
    objectName: "shopPage"

    readonly property var planModel: Services.panelService ? Services.panelService.plans : null

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: flow.height + 48
        clip: true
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
                delegate: PlanCard {}
            }
        }
    }

    AppDialog {
        id: dialog
        buttons: [Translations.tr("OK")]
        onButtonPressed: close()
        onClosed: PlanCards.dialogOpen = false
        onOpened: PlanCards.dialogOpen = true
    }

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
