import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren
import QtQuick.Controls.Material

// One node: delay stripe, radio mark, name and delay. A press anywhere but the stripe chooses it.
// A plain item, so that assistive technology sees the radio button role it sets.
Item {
    id: tile
    property string name
    property bool selected: false
    property string delayText
    property color stripeColor: "#9E9E9E"
    signal chosen()

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: ThemeController.isDark ? "#363636" : "white"
        border.width: 1
        border.color: tile.selected ? "#2196F3" : (ThemeController.isDark ? "#4A4A4A" : "#E0E0E0")
    }

    Accessible.role: Accessible.RadioButton
    Accessible.name: name
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.onPressAction: tile.chosen()

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 6
            Layout.fillHeight: true
            color: tile.stripeColor
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TapHandler {
                onTapped: tile.chosen()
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
                    Accessible.ignored: true
                }
            }
        }
    }
}
