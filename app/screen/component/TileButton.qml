import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// One of the user page's panel links: an outlined tile with an icon, a divider and its title.
// A press opens the address; nothing happens while it is absent.
Rectangle {
    id: tile
    objectName: "tileButton"

    property string title
    property string url

    implicitWidth: 110
    implicitHeight: 84
    radius: 10
    color: hover.hovered ? Qt.rgba(Material.accent.r, Material.accent.g, Material.accent.b, 0.08) : "transparent"
    border.width: 1
    border.color: Qt.rgba(Material.foreground.r, Material.foreground.g, Material.foreground.b, 0.25)
    opacity: url.length > 0 ? 1 : 0.6

    // Reached with Tab; Enter or Space presses it (through its press action).
    activeFocusOnTab: true
    readonly property bool visualFocus: activeFocus

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: UserPageActions.launchUrl(tile.url)

    HoverHandler { id: hover }
    TapHandler { onTapped: UserPageActions.launchUrl(tile.url) }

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
            text: Translations.tr(tile.title)
            font.pixelSize: 13
        }
    }
}
