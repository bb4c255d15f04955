import QtQuick
import QtQuick.Controls
import Tavren

// A push button drawn by itself (the scene graph here runs without the style's shader effects),
// that also answers assistive technology's press action.
Button {
    id: button
    signal activated()

    // Filled with this colour when highlighted; else outlined, or plain text when flat.
    property color fillColor: "#2196F3"
    readonly property bool dark: ThemeController.isDark

    implicitHeight: 44
    padding: 8
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.activated()
    onClicked: button.activated()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Image {
            anchors.verticalCenter: parent.verticalCenter
            visible: button.icon.source.toString().length > 0
            source: button.icon.source
            width: 20; height: 20
            sourceSize: Qt.size(40, 40)
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font.pixelSize: 15
            font.bold: button.highlighted
            color: button.highlighted ? "white" : (button.flat ? "#2196F3" : (button.dark ? "white" : "#212121"))
            opacity: button.enabled ? 1 : 0.5
        }
        }
    }
    background: Rectangle {
        radius: 8
        color: button.highlighted ? Qt.darker(button.fillColor, button.pressed ? 1.2 : (button.hovered ? 1.08 : 1))
             : (button.pressed || button.hovered ? Qt.rgba(0.13, 0.59, 0.95, 0.12) : "transparent")
        border.width: button.highlighted || button.flat ? 0 : 1
        border.color: button.dark ? "#616161" : "#BDBDBD"
        opacity: button.enabled ? 1 : 0.6
    }
}
