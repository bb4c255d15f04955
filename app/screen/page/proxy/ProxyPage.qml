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
        proxyPage.testGroup(page.clash, rows.groupName(groupIndex), rows.nodeNames(groupIndex))
    }

    function updateNodes() {
        proxyPage.updateNodes(page.clash)
    }

    // The keyboard's place among the tiles: a group and a place among its shown nodes.
    property int cursorGroup: -1
    property int cursorPlace: -1

    function focusPlace(group, place) {
        const listRow = rows.rowOfPlace(group, place)
        if (listRow < 0)
            return false
        list.positionViewAtIndex(listRow, ListView.Contain)
        const item = list.itemAtIndex(listRow)
        const tile = item ? item.tileAt(place - item.first) : null
        if (!tile)
            return false
        page.cursorGroup = group
        page.cursorPlace = place
        tile.forceActiveFocus()
        return true
    }

    // Into the grid: where the keyboard was, else the node in use of the first open group.
    function focusTiles() {
        if (page.cursorGroup >= 0 && page.focusPlace(page.cursorGroup, page.cursorPlace))
            return
        for (let g = 0; g < rows.groupCount; ++g) {
            if (page.focusPlace(g, rows.placeOfNow(g)))
                return
        }
    }

    function moveFrom(group, place, dx, dy) {
        const count = rows.shownCount(group)
        const columns = rows.columns
        const target = place + dx + dy * columns
        if (target >= 0 && target < count) {
            page.focusPlace(group, target)
            return
        }
        if (target >= count) {
            // Down from a full row into a shorter last one.
            if (dy > 0 && Math.floor(place / columns) < Math.floor((count - 1) / columns)) {
                page.focusPlace(group, count - 1)
                return
            }
            for (let g = group + 1; g < rows.groupCount; ++g) {
                if (page.focusPlace(g, 0))
                    return
            }
            return
        }
        for (let g = group - 1; g >= 0; --g) {
            if (page.focusPlace(g, rows.shownCount(g) - 1))
                return
        }
    }

    function openNodeMenu(tile, group, place) {
        nodeMenu.groupIndex = group
        nodeMenu.place = place
        nodeMenu.node = tile.name
        nodeMenu.tile = tile
        nodeMenu.popup(tile, 12, tile.height - 8)
    }

    header: Rectangle {
        implicitHeight: 52
        color: ThemeController.isDark ? "#252525" : "#F0F0F0"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 12
            spacing: 8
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
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            TextField {
                id: search
                objectName: "nodeSearch"
                Layout.preferredWidth: 220
                Layout.preferredHeight: 38
                topPadding: 6
                bottomPadding: 6
                leftPadding: 12
                rightPadding: 12
                visible: page.hasProxies
                placeholderText: Translations.tr("搜索节点")
                selectByMouse: true
                background: Rectangle {
                    radius: height / 2
                    color: ThemeController.isDark ? "#333333" : "white"
                    border.width: search.activeFocus ? 2 : 1
                    border.color: search.activeFocus ? "#2196F3" : (ThemeController.isDark ? "#555555" : "#CFCFCF")
                }
                onTextChanged: rows.filter = text
                // Down from the search goes to the tiles.
                Keys.onDownPressed: page.focusTiles()
                Accessible.role: Accessible.EditableText
                Accessible.name: Translations.tr("搜索节点")
            }
            ComboBox {
                id: sortBox
                objectName: "sortOrder"
                // Wide enough for the longest choice in the language shown ("Default order").
                implicitContentWidthPolicy: ComboBox.WidestText
                Layout.preferredWidth: Math.max(130, implicitWidth)
                Layout.preferredHeight: 40
                visible: page.hasProxies
                model: [Translations.tr("默认顺序"), Translations.tr("按名称"), Translations.tr("按延迟")]
                currentIndex: rows.sortOrder
                onActivated: (index) => { rows.sortOrder = index }
                popup.background: Rectangle {
                    radius: 4
                    color: ThemeController.isDark ? "#2F2F2F" : "white"
                    border.width: 1
                    border.color: ThemeController.isDark ? "#505050" : "#D0D0D0"
                }
                Accessible.role: Accessible.ComboBox
                Accessible.name: Translations.tr("排序")
                Accessible.description: displayText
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

    // Node data, but nothing this mode lets the user choose from.
    EmptyStateView {
        objectName: "noGroupsState"
        anchors.centerIn: parent
        visible: page.hasProxies && rows.groupCount === 0
        title: Translations.tr("当前模式没有可选的节点组")
        subtitle: Translations.tr("换一种模式，或更新节点信息")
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
        activeFocusOnTab: true
        keyNavigationEnabled: false
        onActiveFocusChanged: if (activeFocus && !page.tileHasFocus()) page.focusTiles()
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        Accessible.name: Translations.tr("节点选择")

        delegate: Item {
            id: row
            required property string kind
            required property int groupIndex
            required property string groupName
            required property string groupNow
            required property bool expanded
            required property QtObject nodes
            required property var nodeRows
            required property int first

            function tileAt(column) { return tileRepeater.itemAt(column) }

            width: ListView.view.width
            height: kind === "header" ? 96 : page.tileHeight + page.tileSpacing

            // Group header: name, delay test and update buttons, progress, then the node in use.
            // Made only for header rows: a list of thousands of nodes has one or a few.
            Loader {
                active: row.kind === "header"
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                anchors.bottomMargin: 4
                sourceComponent: Component {
                    Pane {
                        padding: 8
                        background: Rectangle {
                            radius: 8
                            color: ThemeController.isDark ? "#333333" : "#F5F5F5"
                        }
                        Accessible.role: Accessible.Grouping
                        Accessible.name: row.groupName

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
                                        text: row.groupName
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
                                    Label {
                                        objectName: "testProgress"
                                        readonly property string progress: proxyPage.progress[row.groupName] || ""
                                        visible: progress.length > 0
                                        text: progress
                                        color: "#2196F3"
                                        font.pixelSize: 13
                                        Layout.leftMargin: 6
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: progress
                                    }
                                }
                                Label {
                                    text: row.groupNow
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
                }
            }

            // A row of node tiles. The tiles stay when the row is reused for other nodes; each
            // follows its own node.
            Row {
                visible: row.kind === "tiles"
                x: 16
                y: page.tileSpacing / 2
                spacing: page.tileSpacing
                Repeater {
                    id: tileRepeater
                    model: row.kind === "tiles" ? rows.columns : 0
                    delegate: NodeTile {
                        id: tile
                        required property int index
                        width: page.tileWidth
                        height: page.tileHeight
                        nodes: row.nodes
                        nodeRow: row.kind === "tiles" && index < row.nodeRows.length ? row.nodeRows[index] : -1
                        visible: nodeRow >= 0
                        onChosen: {
                            page.cursorGroup = row.groupIndex
                            page.cursorPlace = row.first + index
                            proxyPage.chooseNode(page.clash, row.groupName, tile.name)
                        }
                        onMenuRequested: page.openNodeMenu(tile, row.groupIndex, row.first + index)
                        onMoveRequested: (dx, dy) => page.moveFrom(row.groupIndex, row.first + index, dx, dy)
                    }
                }
            }
        }
    }

    // Searched, but nothing matches.
    EmptyStateView {
        objectName: "noMatchState"
        anchors.centerIn: parent
        visible: page.hasProxies && rows.groupCount > 0 && rows.filter.length > 0 && rows.shownNodes === 0
        title: Translations.tr("没有匹配的节点")
    }

    function tileHasFocus() {
        const focused = page.Window.activeFocusItem
        return focused !== null && focused.isNodeTile === true
    }

    // A node's own actions, from its tile's right press or the menu key.
    Menu {
        id: nodeMenu
        objectName: "nodeMenu"
        // A plain panel: the style's shadow needs a graphics API the software renderer lacks.
        background: Rectangle {
            implicitWidth: 180
            radius: 4
            color: ThemeController.isDark ? "#2F2F2F" : "white"
            border.width: 1
            border.color: ThemeController.isDark ? "#505050" : "#D0D0D0"
        }
        property int groupIndex: -1
        property int place: -1
        property string node
        property Item tile
        MenuItem {
            objectName: "testNodeItem"
            text: Translations.tr("Test Delay")
            onTriggered: proxyPage.testNode(page.clash, rows.groupName(nodeMenu.groupIndex), nodeMenu.node)
            Accessible.name: text
            Accessible.onPressAction: { triggered(); nodeMenu.close() }
        }
        MenuItem {
            objectName: "chooseNodeItem"
            text: Translations.tr("选择节点")
            onTriggered: proxyPage.chooseNode(page.clash, rows.groupName(nodeMenu.groupIndex), nodeMenu.node)
            Accessible.name: text
            Accessible.onPressAction: { triggered(); nodeMenu.close() }
        }
        onClosed: if (nodeMenu.groupIndex >= 0) page.focusPlace(nodeMenu.groupIndex, nodeMenu.place)
    }
}
