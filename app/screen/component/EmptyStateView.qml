import QtQuick
import QtQuick.Controls

// What a page shows when it has nothing to list.
Item {
    id: empty
    objectName: "emptyState"

    property string title
    property string subtitle
    property url icon: "qrc:/qt/qml/Tavren/assets/images/icons/inbox.svg"

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Accessible.role: Accessible.StaticText
    Accessible.name: title

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: empty.icon
            width: 72; height: 72
            sourceSize: Qt.size(144, 144)
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: empty.title
            font.pixelSize: 18
            font.bold: true
            opacity: 0.7
            Accessible.ignored: true
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: empty.subtitle.length > 0
            text: empty.subtitle
            opacity: 0.6
        }
    }
}
