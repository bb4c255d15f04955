import QtQuick
import Tavren

// The ring around the control that has the keyboard's focus. One ring per window: it sits on
// the focused control and shows while the focus came from the keyboard (a control's visualFocus).
Rectangle {
    id: ring
    objectName: "focusRing"

    property Item target: null
    readonly property bool shown: target !== null && target.visualFocus === true

    parent: target
    visible: shown
    anchors.fill: parent
    anchors.margins: -3
    z: 1000
    readonly property Item face: target && target.background && target.background.radius !== undefined
                                 ? target.background : null
    // A round control (its background a circle, drawn inside the control's insets) gets a
    // round ring; anything else the control's corners, a little wider.
    readonly property bool round: face !== null && face.width > 0
                                  && face.radius * 2 >= Math.min(face.width, face.height) - 1
    radius: round ? Math.min(width, height) / 2
                  : face !== null ? face.radius + 3
                  : (target && target.radius !== undefined ? target.radius + 3 : 6)
    color: "transparent"
    border.width: 2
    border.color: ThemeController.isDark ? "#90CAF9" : "#1565C0"
    Accessible.ignored: true
}
