import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren
import QtQuick.Controls.Material

// One node: delay stripe, radio mark, name and delay. A press anywhere but the stripe chooses it;
// a right press or the menu key asks for its menu. A plain item, so that assistive technology
// sees the radio button role it sets. It draws from its node's row alone (NodeTileData), so a
// delay result redraws this tile and no other.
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

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 6
            Layout.fillHeight: true
            color: node.delayColor
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TapHandler {
                onTapped: tile.chosen()
            }
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: tile.menuRequested()
            }
            HoverHandler {
                id: hover
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 10
                spacing: 4
                RadioButton {
                    checked: tile.selected
                    focusPolicy: Qt.NoFocus
                    // The tile decides; the mark only shows the group's "now".
                    onClicked: { checked = Qt.binding(function() { return tile.selected }); tile.chosen() }
                    Accessible.ignored: true
                }
                Label {
                    Layout.fillWidth: true
                    text: tile.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    ToolTip.text: tile.name
                    ToolTip.visible: hover.hovered && truncated
                    ToolTip.delay: 600
                    Accessible.ignored: true
                }
                Label {
                    text: tile.delayText
                    color: "#9E9E9E"
                    font.pixelSize: 12
                    // Read as the tile's description.
                    Accessible.ignored: true
                }
            }
        }
    }
}
