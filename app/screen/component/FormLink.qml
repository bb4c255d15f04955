import QtQuick
import QtQuick.Controls

// A text link (the form's "forgot password").
Label {
    id: link
    signal activated()

    color: "#2196F3"
    font.underline: hover.hovered
    // Reached with Tab; Enter or Space follows it (through its press action).
    activeFocusOnTab: true
    readonly property bool visualFocus: activeFocus
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: link.activated()

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        onTapped: link.activated()
    }
}
