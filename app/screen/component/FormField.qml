import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.impl

// A text field with a leading icon, named by its hint, and a line for its validation text.
ColumnLayout {
    id: field

    property alias text: input.text
    property alias hint: input.placeholderText
    property alias echoMode: input.echoMode
    property url iconSource
    property string error
    property alias input: input

    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        IconImage {
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            sourceSize: Qt.size(40, 40)
            source: field.iconSource
            color: palette.placeholderText
        }
        TextField {
            id: input
            Layout.fillWidth: true
            selectByMouse: true
            Accessible.role: Accessible.EditableText
            Accessible.name: placeholderText
            // Password fields drop their name on the way to AT-SPI; the hint stays reachable here.
            Accessible.description: placeholderText
            Accessible.passwordEdit: echoMode === TextInput.Password
            onTextChanged: field.error = ""
        }
    }
    Label {
        Layout.leftMargin: 28
        visible: field.error.length > 0
        text: field.error
        color: "#E53935"
        font.pixelSize: 12
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
