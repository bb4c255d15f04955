import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
import Tavren

// The screen of a user who is not signed in.
Page {
    id: page
    objectName: "loginPage"

    LoginPageState {
        id: login
    }

    UpdateCheck {
        id: updateCheck
        loginPage: true
    }

    Component.onCompleted: updateCheck.start()

    Flickable {
        anchors.fill: parent
        contentHeight: form.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        LoginForm {
            id: form
            width: parent.width
            page: login
        }
    }

    // Shown over the form when the network is down but an earlier sign-in left usable data.
    Pane {
        id: offlineCard
        objectName: "offlineCard"
        visible: login.offlineOption
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        padding: 16
        background: Rectangle {
            radius: 10
            color: ThemeController.isDark ? "#3A3A3A" : "white"
            border.width: 1
            border.color: ThemeController.isDark ? "#555555" : "#E0E0E0"
        }
        Accessible.role: Accessible.Grouping
        Accessible.name: Translations.tr("网络连接问题？")

        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            RowLayout {
                spacing: 8
                Image {
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    sourceSize: Qt.size(48, 48)
                    source: "qrc:/qt/qml/Tavren/assets/images/icons/wifi_off.svg"
                }
                Label {
                    text: Translations.tr("网络连接问题？")
                    color: "#FF9800"
                    font.bold: true
                    font.pixelSize: 16
                }
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: Translations.tr("检测到本地有缓存数据，可以离线使用基本功能")
            }
            FormButton {
                objectName: "offlineButton"
                Layout.fillWidth: true
                text: Translations.tr("离线使用")
                icon.source: "qrc:/qt/qml/Tavren/assets/images/icons/cached.svg"
                highlighted: true
                fillColor: "#FF9800"
                onActivated: login.offlineLogin()
            }
        }
    }

    AppDialog {
        objectName: "updateDialog"
        visible: updateCheck.dialogShown
        title: updateCheck.title
        text: updateCheck.text
        buttons: updateCheck.buttons
        onButtonPressed: (index) => updateCheck.choose(index)
    }

    AppDialog {
        objectName: "handOverDialog"
        visible: login.handOverError.length > 0
        title: Translations.tr("代理服务无法启动")
        text: login.handOverError
        buttons: [Translations.tr("重试"), Translations.tr("退出")]
        onButtonPressed: (index) => index === 0 ? login.retryHandOver() : login.quit()
    }
}
