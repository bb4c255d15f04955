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

    readonly property ClashService clash: Services.clashService
    readonly property bool global: connect.isGlobal(clash ? clash.configEntity : null)
    readonly property bool proxyOn: clash ? clash.systemProxyEnabled : false
    readonly property string nodeText: Translations.follow(connect.nodeLabel(clash ? clash.nowProxyName : ""))

    // True while a press's change of the system proxy runs; presses wait for it to end.
    property bool powerBusy: false

    function pressPower() {
        const service = page.clash
        if (!service || page.powerBusy)
            return
        // The flag as last drawn decides; the service sets it from the outcome and tells a
        // failure in a toast.
        const wasOn = page.proxyOn
        page.powerBusy = true
        const task = wasOn ? service.clearSystemProxyQml() : service.setSystemProxyQml()
        task.then(function() {
            page.powerBusy = false
            connect.logPowerDone(wasOn)
        })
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
                indicator: Rectangle {
                    x: modeSwitch.leftPadding
                    anchors.verticalCenter: parent.verticalCenter
                    width: 40; height: 20; radius: 10
                    color: modeSwitch.checked ? "#90CAF9" : (ThemeController.isDark ? "#616161" : "#BDBDBD")
                    Rectangle {
                        x: modeSwitch.checked ? parent.width - width - 2 : 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16; height: 16; radius: 8
                        color: modeSwitch.checked ? "#2196F3" : "white"
                        Behavior on x { NumberAnimation { duration: 120 } }
                    }
                }
                objectName: "modeSwitch"
                checked: page.global
                text: Translations.follow(connect.modeLabel(page.global))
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
            // Checked follows the service's flag, never the press itself.
            checkable: true
            checked: page.proxyOn
            background: Rectangle {
                radius: width / 2
                color: power.pressed ? "#1E88E5" : (page.proxyOn ? "#42A5F5" : "#90CAF9")
                border.width: page.proxyOn ? 6 : 0
                border.color: Qt.rgba(0.26, 0.65, 0.96, 0.35)
            }
            icon.source: page.proxyOn ? "qrc:/qt/qml/Tavren/assets/images/icons/tick.svg"
                                      : "qrc:/qt/qml/Tavren/assets/images/icons/power.svg"
            icon.width: 72
            icon.height: 72
            icon.color: page.powerBusy ? Qt.rgba(1, 1, 1, 0.4) : "white"
            // Stays enabled while busy (pressPower ignores presses then), so the keyboard's
            // focus is not thrown off the button.
            display: AbstractButton.IconOnly
            text: Translations.tr("系统代理")
            onClicked: {
                checked = Qt.binding(function() { return page.proxyOn })
                page.pressPower()
            }
            BusyIndicator {
                objectName: "powerBusy"
                anchors.centerIn: parent
                width: 96
                height: 96
                running: page.powerBusy
                visible: running
                Material.accent: "white"
            }
            Accessible.role: Accessible.Button
            Accessible.name: Translations.tr("系统代理")
            Accessible.description: page.powerBusy ? Translations.tr("正在切换系统代理") : ""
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
            leftPadding: 24
            rightPadding: 16
            implicitHeight: 48
            background: Rectangle {
                radius: height / 2
                color: nodeButton.pressed || nodeButton.hovered ? Qt.rgba(0.13, 0.59, 0.95, 0.12) : "transparent"
                border.width: 1
                border.color: ThemeController.isDark ? "#616161" : "#BDBDBD"
            }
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
                    color: ThemeController.isDark ? "#E0E0E0" : "#424242"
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
