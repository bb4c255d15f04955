import QtQuick
import QtQuick.Controls
import Tavren

// One node: delay stripe, radio mark, name and delay. A press anywhere but the stripe chooses it;
// a right press or the menu key asks for its menu. A plain item, so that assistive technology
// sees the radio button role it sets. It draws from its node's row alone (NodeTileData), so a
// delay result redraws this tile and no other. Thousands of nodes scroll through a few dozen of
// these: plain items and anchors, no controls or layouts of their own.
Item {
    id: tile
    // The group's node model and the row of this tile's node in it (-1: no node here).
    property alias nodes: node.nodes
    property alias nodeRow: node.row
    readonly property string name: node.name
    readonly property bool selected: node.selected
    readonly property string delayText: node.delayText
    readonly property bool isNodeTile: true
    signal chosen()
    signal menuRequested()
    // Arrow keys: a step along the shown nodes (dx) or a row of tiles (dy).
    signal moveRequested(int dx, int dy)

    NodeTileData {
        id: node
    }

    activeFocusOnTab: false

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: ThemeController.isDark ? "#363636" : "white"
        border.width: tile.activeFocus ? 2 : 1
        border.color: tile.activeFocus || tile.selected ? "#2196F3" : (ThemeController.isDark ? "#4A4A4A" : "#E0E0E0")
    }
    // The keyboard's place, drawn apart from the selection.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 6
        color: "transparent"
        border.width: 2
        border.color: ThemeController.isDark ? "#90CAF9" : "#1565C0"
        visible: tile.activeFocus
    }

    Accessible.role: Accessible.RadioButton
    Accessible.name: name
    Accessible.description: delayText
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: tile.chosen()

    Keys.onPressed: (event) => {
        switch (event.key) {
        case Qt.Key_Left: tile.moveRequested(-1, 0); break
        case Qt.Key_Right: tile.moveRequested(1, 0); break
        case Qt.Key_Up: tile.moveRequested(0, -1); break
        case Qt.Key_Down: tile.moveRequested(0, 1); break
        case Qt.Key_Return:
        case Qt.Key_Enter:
        case Qt.Key_Space: tile.chosen(); break
        case Qt.Key_Menu: tile.menuRequested(); break
        case Qt.Key_F10:
            if (!(event.modifiers & Qt.ShiftModifier))
                return
            tile.menuRequested()
            break
        default:
            return
        }
        event.accepted = true
    }

    Rectangle {
        id: stripe
        width: 6
        height: parent.height
        color: node.delayColor
    }
    Item {
        anchors.fill: parent
        anchors.leftMargin: stripe.width
        TapHandler {
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            onTapped: (point, button) => {
                if (button === Qt.RightButton)
                    tile.menuRequested()
                else
                    tile.chosen()
            }
        }
        HoverHandler {
            id: hover
        }
        // The radio mark only shows the group's "now"; the tile decides.
        Rectangle {
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            radius: 10
            color: "transparent"
            border.width: 2
            border.color: tile.selected ? "#2196F3" : (ThemeController.isDark ? "#B3FFFFFF" : "#8A000000")
            Rectangle {
                anchors.centerIn: parent
                width: 10
                height: 10
                radius: 5
                color: "#2196F3"
                visible: tile.selected
            }
        }
        Label {
            anchors.left: parent.left
            anchors.leftMargin: 48
            anchors.right: delayLabel.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: tile.name
            elide: Text.ElideRight
            maximumLineCount: 1
            ToolTip.text: tile.name
            ToolTip.visible: hover.hovered && truncated
            ToolTip.delay: 600
            Accessible.ignored: true
        }
        Label {
            id: delayLabel
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: tile.delayText
            color: "#9E9E9E"
            font.pixelSize: 12
            // Read as the tile's description.
            Accessible.ignored: true
        }
    }
}
