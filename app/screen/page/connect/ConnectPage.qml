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
    ProxyPageState {
        id: delays
    }
    UpdateCheck {
        id: updateCheck
    }
    Component.onCompleted: { updateCheck.start(); readNodeDelay() }

    readonly property ClashService clash: Services.clashService
    readonly property bool global: connect.isGlobal(clash ? clash.configEntity : null)
    readonly property bool proxyOn: clash ? clash.systemProxyEnabled : false
    readonly property string nodeText: Translations.follow(connect.nodeLabel(clash ? clash.nowProxyName : ""))
    // The last delay of the node in use, as its tile shows it.
    property int nodeDelay: -2
    readonly property string nodeDelayText: Translations.follow(delays.delayText(nodeDelay))
    readonly property string uploadText: connect.speedText(clash ? clash.uploadSpeed : 0)
    readonly property string downloadText: connect.speedText(clash ? clash.downloadSpeed : 0)
    // A speed's name as heard. A language without a text for it reads the key, which has no
    // place for the value: the value is said after it all the same.
    function spokenSpeed(key, speed) {
        const text = Translations.trParams(key, { "speed": speed })
        return text.indexOf(speed) >= 0 ? text : text + " " + speed
    }

    function readNodeDelay() {
        page.nodeDelay = page.clash && page.clash.nowProxyName.length > 0
                ? page.clash.groups.delayOf(page.clash.nowProxyName) : -2
    }
    onClashChanged: readNodeDelay()
    Connections {
        target: page.clash
        function onNowProxyNameChanged() { page.readNodeDelay() }
    }
    Connections {
        target: page.clash ? page.clash.groups : null
        function onDelayChanged(name, delay) {
            if (page.clash && name === page.clash.nowProxyName)
                page.nodeDelay = delay
        }
    }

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
                Label {
                    objectName: "nodeDelay"
                    visible: text.length > 0
                    text: page.nodeDelayText
                    color: page.nodeDelay > 0 ? delays.delayColor(page.nodeDelay) : "#9E9E9E"
                    font.pixelSize: 12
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
            Accessible.description: page.nodeDelayText
            Accessible.onPressAction: page.openNodes()
        }
    }

    // Live speed: the last sample as text, the last minute as a graph.
    ColumnLayout {
        objectName: "speedPanel"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        spacing: 4
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 24
            Label {
                objectName: "uploadSpeed"
                text: "↑ " + page.uploadText
                color: speedGraph.uploadColor
                font.pixelSize: 13
                Layout.preferredWidth: 110
                horizontalAlignment: Text.AlignRight
                Accessible.role: Accessible.StaticText
                Accessible.name: page.spokenSpeed("Upload speed", page.uploadText)
            }
            Label {
                objectName: "downloadSpeed"
                text: "↓ " + page.downloadText
                color: speedGraph.downloadColor
                font.pixelSize: 13
                Layout.preferredWidth: 110
                Accessible.role: Accessible.StaticText
                Accessible.name: page.spokenSpeed("Download speed", page.downloadText)
            }
        }
        SpeedGraph {
            id: speedGraph
            objectName: "speedGraph"
            Layout.preferredWidth: 260
            Layout.preferredHeight: 44
            service: page.clash
            uploadColor: ThemeController.isDark ? "#64B5F6" : "#1E88E5"
            downloadColor: ThemeController.isDark ? "#81C784" : "#43A047"
            gridColor: ThemeController.isDark ? "#40FFFFFF" : "#30000000"
            Accessible.role: Accessible.Chart
            Accessible.name: Translations.tr("最近 60 秒的速度")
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
