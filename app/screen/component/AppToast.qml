import QtQuick
import QtQuick.Controls
import Tavren

// The toast host: shows Toast.text at the bottom of the window while there is one.
Rectangle {
    id: toast
    objectName: "toast"

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 48
    width: Math.min(label.implicitWidth + 40, (parent ? parent.width : 400) - 48)
    height: label.implicitHeight + 20
    radius: height / 2
    color: "#E6323232"
    visible: Toast.shown
    opacity: Toast.shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 150 } }

    Accessible.role: Accessible.AlertMessage
    Accessible.name: Toast.text
    Accessible.ignored: !Toast.shown

    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, toast.width - 40)
        text: Toast.text
        color: "white"
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 14
        Accessible.ignored: true
    }

    TapHandler {
        onTapped: Toast.dismiss()
    }
}
