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
    radius: target && target.background && target.background.radius !== undefined
            ? target.background.radius + 3
            : (target && target.radius !== undefined ? target.radius + 3 : 6)
    color: "transparent"
    border.width: 2
    border.color: ThemeController.isDark ? "#90CAF9" : "#1565C0"
    Accessible.ignored: true
}
