import QtQuick
import QtQuick.Controls
import Tavren

// Temporary stand-in for the main screen until the proxy and account screens exist.
Page {
    LoginShell {}

    Label {
        anchors.centerIn: parent
        text: "Tavren Pro"
        font.pixelSize: 18
    }
}
