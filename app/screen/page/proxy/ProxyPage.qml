import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The selector groups of the current mode with their nodes, delays and the node in use.
Page {
    id: page
    objectName: "proxyPage"

    readonly property ClashService clash: Services.clashService
    readonly property bool hasProxies: clash ? clash.hasProxies : false
    readonly property int tileWidth: 250
    readonly property int tileHeight: 75
    readonly property int tileSpacing: 10

    ProxyPageState {
        id: proxyPage
    }

    ProxyRowsModel {
        id: rows
        groups: page.clash ? page.clash.groups : null
        columns: Math.max(1, Math.floor((list.width - 32 + page.tileSpacing) / (page.tileWidth + page.tileSpacing)))
        onLayoutRebuilt: proxyPage.logDebug("selectors: " + rows.groupNames().join(", "))
    }

    function goBack() {
        Navigator.pop()
    }

    function testDelays(groupIndex) {
        const service = page.clash
        if (!service)
            return
        const all = rows.nodeNames(groupIndex)
        proxyPage.toastAfterTurn(page, Translations.tr("开始延迟测试..."))
        service.testAllProxiesQml(all).then(function() { proxyPage.toastAfterTurn(page, Translations.tr("延迟测试完成")) })
    }

    function updateNodes() {
        const service = page.clash
        if (!service)
            return
        proxyPage.toastAfterTurn(page, Translations.tr("开始更新节点..."))
        service.reloadProxiesQml().then(function() { proxyPage.toastAfterTurn(page, Translations.tr("节点更新完成")) })
    }

    header: Rectangle {
        implicitHeight: 52
        color: ThemeController.isDark ? "#252525" : "#F0F0F0"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            ToolButton {
                objectName: "backButton"
                icon.source: "qrc:/qt/qml/Tavren/assets/images/icons/back.svg"
                icon.color: ThemeController.isDark ? "white" : "#212121"
                display: AbstractButton.IconOnly
                text: Translations.tr("返回")
                onClicked: page.goBack()
                Accessible.role: Accessible.Button
                Accessible.name: Translations.tr("返回")
                Accessible.onPressAction: page.goBack()
            }
            Label {
                Layout.fillWidth: true
                text: Translations.tr("节点选择")
                font.pixelSize: 18
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
    }

    // A faint picture behind the list.
    Image {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        width: 220
        height: 220
        sourceSize: Qt.size(320, 320)
        source: "qrc:/qt/qml/Tavren/assets/images/network.png"
        opacity: 0.4
        asynchronous: true
        Accessible.ignored: true
    }

    EmptyStateView {
        anchors.centerIn: parent
        visible: !page.hasProxies
        title: Translations.tr("No Proxies")
    }

    ListView {
        id: list
        objectName: "groupList"
        anchors.fill: parent
        visible: page.hasProxies
        model: rows
        clip: true
        reuseItems: true
        cacheBuffer: 400
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: Translations.tr("节点选择")

        delegate: Item {
            id: row
            required property string kind
            required property int groupIndex
            required property var groupName
            required property var groupNow
            required property bool expanded
            required property var tiles

            width: ListView.view.width
            height: kind === "header" ? 96 : page.tileHeight + page.tileSpacing

            // Group header: name, delay test and update buttons, then the node in use.
            Pane {
                visible: row.kind === "header"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 4
                padding: 8
                background: Rectangle {
                    radius: 8
                    color: ThemeController.isDark ? "#333333" : "#F5F5F5"
                }
                Accessible.role: Accessible.Grouping
                Accessible.name: row.kind === "header" ? String(row.groupName) : ""
                Accessible.ignored: row.kind !== "header"

                TapHandler {
                    onTapped: rows.toggle(row.groupIndex)
                }

                RowLayout {
                    anchors.fill: parent
                    spacing: 4
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        RowLayout {
                            spacing: 4
                            Label {
                                text: row.groupName === undefined ? "" : row.groupName
                                font.pixelSize: 18
                                font.bold: true
                            }
                            HeaderButton {
                                objectName: "delayTestButton"
                                iconName: "speed"
                                tip: Translations.tr("延迟测试")
                                onActivated: page.testDelays(row.groupIndex)
                            }
                            HeaderButton {
                                objectName: "updateButton"
                                iconName: "refresh"
                                tip: Translations.tr("更新节点信息")
                                onActivated: page.updateNodes()
                            }
                        }
                        Label {
                            text: row.groupNow === undefined ? "" : row.groupNow
                            opacity: 0.7
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                    IconImage {
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        sourceSize: Qt.size(40, 40)
                        source: "qrc:/qt/qml/Tavren/assets/images/icons/chevron_right.svg"
                        rotation: row.expanded ? 90 : 0
                        color: ThemeController.isDark ? "#E0E0E0" : "#424242"
                    }
                }
            }

            // A row of node tiles.
            Row {
                visible: row.kind === "tiles"
                x: 16
                y: page.tileSpacing / 2
                spacing: page.tileSpacing
                Repeater {
                    model: row.kind === "tiles" ? row.tiles : []
                    delegate: NodeTile {
                        required property var modelData
                        width: page.tileWidth
                        height: page.tileHeight
                        name: modelData.name
                        selected: modelData.selected === true
                        delayText: proxyPage.delayText(modelData.delay)
                        stripeColor: proxyPage.delayColor(modelData.delay)
                        onChosen: proxyPage.chooseNode(page.clash, rows.groupName(row.groupIndex), modelData.name)
                    }
                }
            }
        }
    }
}
