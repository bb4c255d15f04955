import QtQuick
import QtQuick.Controls
import Tavren

// An icon button of a group header, named by its tooltip.
ToolButton {
    id: button
    property string iconName
    property string tip
    signal activated()

    icon.source: "qrc:/qt/qml/Tavren/assets/images/icons/" + iconName + ".svg"
    icon.color: ThemeController.isDark ? "#E0E0E0" : "#424242"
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
