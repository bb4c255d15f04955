import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Tavren

// One option of the main screen's tab selector: the icon above the label, sky blue when selected.
AbstractButton {
    id: option

    property url iconSource
    property bool selected: false
    readonly property color highlight: "#87CEEB"

    width: 100
    implicitHeight: 72
    checkable: false
    checked: selected
    hoverEnabled: true

    Accessible.role: Accessible.PageTab
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.onPressAction: option.clicked()
    // Screen readers offer a checkable tab as a toggle; choosing it is the same as a click.
    Accessible.onToggleAction: option.clicked()

    background: Rectangle {
        radius: 8
        color: option.hovered || option.pressed ? Qt.rgba(0.53, 0.81, 0.92, 0.15) : "transparent"
    }

    contentItem: Column {
        spacing: 4
        IconImage {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 28; height: 28
            sourceSize: Qt.size(56, 56)
            source: option.iconSource
            color: option.selected ? option.highlight : (ThemeController.isDark ? "#BDBDBD" : "transparent")
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: option.text
            font.pixelSize: 13
            color: option.selected ? option.highlight : (ThemeController.isDark ? "#E0E0E0" : "#212121")
        }
    }
}
