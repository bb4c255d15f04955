import QtQuick
import QtQuick.Controls

// A push button that also answers assistive technology's press action.
Button {
    id: button
    signal activated()

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.activated()
    onClicked: button.activated()
}
