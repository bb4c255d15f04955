import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren

// A modal dialog with a title, a centred text and buttons in the given order.
// buttonPressed(index) tells which one; the dialog stays open until close() is called.
Dialog {
    id: dialog
    objectName: "appDialog"

    property string text
    property var buttons: []
    signal buttonPressed(int index)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    closePolicy: Popup.NoAutoClose

    background: Rectangle {
        radius: 8
        color: ThemeController.isDark ? "#424242" : "white"
        border.width: 1
        border.color: ThemeController.isDark ? "#555555" : "#E0E0E0"
    }

    contentItem: Label {
        text: dialog.text
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        background: Item {}
        Repeater {
            model: dialog.buttons
            delegate: FormButton {
                required property string modelData
                required property int index
                text: modelData
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
                onActivated: dialog.buttonPressed(index)
            }
        }
    }
}
