import QtQuick
import QtQuick.Controls
import Tavren

// Temporary stand-in for the sign-in screen, so start-up has somewhere to go until the real
// login page is part of the module. It already behaves as that page will in the shell: the
// close button hides the window and the tray's exit item ends the process.
Page {
    objectName: "loginPage"

    LoginShell {}

    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "登录功能即将上线"
        font.pixelSize: 18
    }
}
