import QtQuick
import QtQuick.Controls

// A text link (the form's "forgot password").
Label {
    id: link
    signal activated()

    color: "#2196F3"
    font.underline: hover.hovered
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
