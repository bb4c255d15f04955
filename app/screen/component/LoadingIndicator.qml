import QtQuick
import QtQuick.Controls

// A spinner with an optional line under it, over a dimmed page while `running`.
Rectangle {
    id: loading
    objectName: "loadingIndicator"

    property bool running: false
    property string text

    anchors.fill: parent
    color: "#66000000"
    visible: running
    z: 900

    Accessible.role: Accessible.Indicator
    Accessible.name: text
    Accessible.ignored: !running

    // Presses do not reach the page below while it runs.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
    }

    Column {
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: loading.running
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: loading.text.length > 0
            text: loading.text
            color: "white"
        }
    }
}
