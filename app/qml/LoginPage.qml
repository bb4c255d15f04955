import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren

// Temporary stand-in for the sign-in screen until the real login page is part of the module. It
// behaves as that page will in the shell (the close button hides the window, the tray's exit
// item ends the process) and signs in with e-mail and password, handing over to the main screen.
Page {
    objectName: "loginPage"

    LoginShell {
        id: shell
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Tavren Pro"
            font.pixelSize: 22
        }
        TextField {
            id: email
            Layout.fillWidth: true
            placeholderText: "邮箱"
            Accessible.name: "邮箱"
        }
        TextField {
            id: password
            Layout.fillWidth: true
            placeholderText: "密码"
            echoMode: TextInput.Password
            Accessible.name: "密码"
        }
        Button {
            id: loginButton
            Layout.fillWidth: true
            text: "登录"
            property bool busy: false
            enabled: !busy && email.text.length > 0 && password.text.length > 0
            function signIn() {
                busy = true
                message.text = ""
                shell.signIn(email.text, password.text).then(function (error) {
                    loginButton.busy = false
                    message.text = error
                })
            }
            onClicked: signIn()
            Accessible.onPressAction: signIn()
        }
        Label {
            id: message
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: "red"
        }
    }
}
