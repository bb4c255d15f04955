import QtQuick
import Tavren

Rectangle {
    id: page

    readonly property bool dark: ThemeController.isDark
    readonly property color textColor: dark ? "white" : "black"
    readonly property color blue: "#2196F3"

    color: dark ? "black" : "white"

    SplashScreenState {
        id: splash
    }

    Component.onCompleted: splash.start()
    Component.onDestruction: splash.shown = false

    Column {
        anchors.centerIn: parent
        spacing: 0

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 80; height: 80; radius: 20
            color: page.blue
            Image {
                anchors.centerIn: parent
                width: 44; height: 44
                source: "../assets/images/rocket.svg"
                asynchronous: true
                sourceSize: Qt.size(88, 88)
            }
        }
        Item { width: 1; height: 24 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tavren Pro"
            font.pixelSize: 24
            font.bold: true
            color: page.textColor
        }
        Item { width: 1; height: 40 }
        Rectangle {
            id: spinner
            anchors.horizontalCenter: parent.horizontalCenter
            width: 40; height: 40; radius: 8
            color: "transparent"
            border.color: page.blue
            border.width: 2
            Image {
                anchors.centerIn: parent
                width: 24; height: 24
                source: "../assets/images/spinner_arc.svg"
                asynchronous: true
                sourceSize: Qt.size(48, 48)
                RotationAnimator on rotation {
                    from: 0; to: 360
                    duration: 1000
                    loops: Animation.Infinite
                }
            }
            // One turn per 2-second cycle, eased, restarting at 0 each cycle.
            NumberAnimation on rotation {
                from: 0; to: 360
                duration: 2000
                loops: Animation.Infinite
                easing.type: Easing.InOutQuad
            }
        }
        Item { width: 1; height: 24 }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200; height: 4; radius: 2
            color: "#d0d0d0"
            Rectangle {
                objectName: "progressBar"
                height: parent.height; radius: 2
                width: splash.barWidth
                color: page.blue
                Behavior on width { NumberAnimation { duration: 300 } }
            }
        }
        Item { width: 1; height: 16 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Translations.tr(splash.statusText)
            font.pixelSize: 14
            color: page.textColor
            opacity: 0.7
        }
        Item { width: 1; height: 8 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: splash.percent + "%"
            font.pixelSize: 12
            color: page.textColor
            opacity: 0.5
        }
    }
}
