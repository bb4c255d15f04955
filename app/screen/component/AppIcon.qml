import QtQuick

// The application's mark: a white rocket on a blue rounded square.
Rectangle {
    id: icon
    objectName: "appIcon"

    property real size: 56

    width: size
    height: size
    radius: size / 4
    color: "#2196F3"

    Accessible.role: Accessible.Graphic
    Accessible.name: "Tavren Pro"

    Image {
        anchors.centerIn: parent
        width: icon.size * 0.55
        height: width
        source: "qrc:/qt/qml/Tavren/assets/images/rocket.svg"
        sourceSize: Qt.size(width * 2, height * 2)
    }
}
