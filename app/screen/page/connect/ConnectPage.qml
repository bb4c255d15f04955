import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts
import QtQuick.Controls.Material
import Tavren

// The one-button control of the proxy: mode switch, power button, node button.
Page {
    id: page
    objectName: "connectPage"

    ConnectPageState {
        id: connect
    }
    UpdateCheck {
        id: updateCheck
    }
    Component.onCompleted: updateCheck.start()

    readonly property var clash: Services.clashService
    readonly property bool global: connect.isGlobal(clash ? clash.configEntity : null)
    readonly property bool proxyOn: clash ? clash.systemProxyEnabled : false
    readonly property string nodeText: connect.nodeLabel(clash ? clash.nowProxyName : "")

    function pressPower() {
        const service = page.clash
        if (!service)
            return
        // The flag as last drawn decides; the service sets it from the outcome.
        const wasOn = page.proxyOn
        const task = wasOn ? service.clearSystemProxyQml() : service.setSystemProxyQml()
        if (task && task.then)
            task.then(function() { connect.logPowerDone(wasOn) })
        else
            connect.logPowerDone(wasOn)
    }

    function toggleMode() {
        connect.changeMode(page.clash, !page.global)
    }

    function openNodes() {
        Navigator.push("ProxyPage", {})
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 40

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Switch {
                id: modeSwitch
                objectName: "modeSwitch"
                checked: page.global
                text: connect.modeLabel(page.global)
                // The switch follows the core's record, not the press.
                onToggled: {
                    checked = Qt.binding(function() { return page.global })
                    page.toggleMode()
                }
                Accessible.role: Accessible.CheckBox
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: page.global
                Accessible.onPressAction: page.toggleMode()
                Accessible.onToggleAction: page.toggleMode()
            }
        }

        RoundButton {
            id: power
            objectName: "powerButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 160
            Layout.preferredHeight: 160
            radius: 80
            checkable: false
            Material.background: page.proxyOn ? "#42A5F5" : "#90CAF9"
            Material.elevation: 4
            icon.source: page.proxyOn ? "qrc:/qt/qml/Tavren/assets/images/icons/tick.svg"
                                      : "qrc:/qt/qml/Tavren/assets/images/icons/power.svg"
            icon.width: 72
            icon.height: 72
            icon.color: "white"
            display: AbstractButton.IconOnly
            text: "系统代理"
            onClicked: page.pressPower()
            Accessible.role: Accessible.Button
            Accessible.name: "系统代理"
            Accessible.checkable: true
            Accessible.checked: page.proxyOn
            Accessible.onPressAction: page.pressPower()
            Accessible.onToggleAction: page.pressPower()
        }

        Button {
            id: nodeButton
            objectName: "nodeButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.minimumWidth: 200
            Layout.maximumWidth: 420
            flat: false
            contentItem: RowLayout {
                spacing: 6
                Label {
                    Layout.fillWidth: true
                    text: page.nodeText
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 15
                }
                IconImage {
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                    sourceSize: Qt.size(36, 36)
                    source: "qrc:/qt/qml/Tavren/assets/images/icons/chevron_right.svg"
                    color: palette.buttonText
                }
            }
            text: page.nodeText
            onClicked: page.openNodes()
            Accessible.role: Accessible.Button
            Accessible.name: page.nodeText
            Accessible.onPressAction: page.openNodes()
        }
    }

    AppDialog {
        objectName: "updateDialog"
        visible: updateCheck.dialogShown
        title: updateCheck.title
        text: updateCheck.text
        buttons: updateCheck.buttons
        onButtonPressed: (index) => updateCheck.choose(index)
    }
}
