import QtQuick
import QtQuick.Controls

// An icon button of a group header, named by its tooltip.
ToolButton {
    id: button
    property string iconName
    property string tip
    signal activated()

    icon.source: "qrc:/qt/qml/Tavren/assets/images/icons/" + iconName + ".svg"
    icon.color: palette.windowText
    display: AbstractButton.IconOnly
    text: tip
    ToolTip.text: tip
    ToolTip.visible: hovered
    ToolTip.delay: 500
    onClicked: button.activated()
    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.description: tip
    Accessible.onPressAction: button.activated()
}
