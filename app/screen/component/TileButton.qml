import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// One of the user page's panel links: an outlined tile with an icon, a divider and its title.
// A press opens the address. While the address is unknown the tile is disabled and its tooltip
// (and accessible description) says why; the outer item stays enabled so hovering still works.
Item {
    id: root
    objectName: "tileButton"

    property string title
    property string url
    // Shown while `url` is empty.
    property string reason

    readonly property bool available: url.length > 0

    implicitWidth: 110
    implicitHeight: 84

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered && !root.available && root.reason.length > 0
    ToolTip.text: root.reason
    ToolTip.delay: 300

    Rectangle {
        id: tile
        objectName: "tile"
        anchors.fill: parent
        enabled: root.available
        radius: 10
        color: hover.hovered && root.available
               ? Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.08) : "transparent"
        border.width: 1
        border.color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.25)
        opacity: root.available ? 1 : 0.5

        // Reached with Tab while it can act; Enter or Space presses it (its press action).
        activeFocusOnTab: true
        readonly property bool visualFocus: activeFocus

        Accessible.role: Accessible.Button
        Accessible.name: root.title
        Accessible.description: root.available ? "" : root.reason
        Accessible.onPressAction: UserPageActions.launchUrl(root.url)

        TapHandler { onTapped: UserPageActions.launchUrl(root.url) }

        ColumnLayout {
            anchors.centerIn: parent
            width: parent.width - 16
            spacing: 6
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "\u2197"
                font.pixelSize: 20
                color: Material.accent
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.15)
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: Translations.tr(root.title)
                font.pixelSize: 13
            }
        }
    }
}
