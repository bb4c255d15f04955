import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The account tab: avatar and e-mail, the subscription card, the panel's pages and sign-out.
Page {
    id: page
    objectName: "userPage"

    readonly property var userService: Services.userService
    readonly property var userInfo: userService ? userService.userInfo : null
    readonly property string email: userInfo && userInfo.email ? userInfo.email : ""

    header: Label {
        text: Translations.tr("个人中心")
        font.pixelSize: 20
        font.bold: true
        padding: 16
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            width: parent.width - 48
            spacing: 20

            RowLayout {
                spacing: 16
                Rectangle {
                    id: avatar
                    implicitWidth: 56
                    implicitHeight: 56
                    radius: 28
                    color: Material.theme === Material.Dark ? "#3a4254" : "#dfe6f3"
                    clip: true
                    Label {
                        anchors.centerIn: parent
                        visible: picture.status !== Image.Ready
                        text: page.email.length > 0 ? page.email.charAt(0).toUpperCase() : ""
                        font.pixelSize: 22
                        opacity: 0.7
                    }
                    Image {
                        id: picture
                        anchors.fill: parent
                        source: UserPageActions.avatar(page.email)
                        cache: true
                        asynchronous: true
                        fillMode: Image.PreserveAspectCrop
                        visible: status === Image.Ready
                        layer.enabled: visible
                    }
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "avatar"
                }
                Label {
                    objectName: "email"
                    text: page.email
                    font.pixelSize: 16
                    Accessible.name: text
                }
            }

            SubscribeCard {
                Layout.fillWidth: true
                subscribe: page.userService ? page.userService.subscribe : null
            }

            GridLayout {
                Layout.alignment: Qt.AlignHCenter
                columns: MyApp.desktop ? 5 : 3
                columnSpacing: 30
                rowSpacing: 16
                TileButton { title: "我的订单"; url: page.userService ? page.userService.orderUrl : "" }
                TileButton { title: "我的工单"; url: page.userService ? page.userService.ticketUrl : "" }
                TileButton { title: "我的余额"; url: page.userService ? page.userService.walletUrl : "" }
                TileButton { title: "我的邀请"; url: page.userService ? page.userService.inviteUrl : "" }
                TileButton { title: "流量明细"; url: page.userService ? page.userService.trafficUrl : "" }
            }

            AppearanceSettings { Layout.fillWidth: true; Layout.maximumWidth: 640; Layout.alignment: Qt.AlignHCenter }

            Button {
                objectName: "signOut"
                Layout.fillWidth: true
                Layout.maximumWidth: 420
                Layout.alignment: Qt.AlignHCenter
                text: Translations.tr("退出登录")
                enabled: !UserPageActions.signingOut
                Accessible.name: text
                Accessible.onPressAction: UserPageActions.signOut()
                onClicked: UserPageActions.signOut()
            }
        }
    }

    Connections {
        target: UserPageActions
        function onMobilePageRequested(url) {
            Navigator.push("MobileWebView", { "url": url })
        }
    }
}
