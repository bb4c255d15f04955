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
    // Why a tile without its address cannot open anything yet.
    readonly property string tileReason: userService && userService.pageUrlsLoaded
                                         ? Translations.tr("无法获取页面地址，请稍后重试")
                                         : Translations.tr("页面地址加载中，请稍候")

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
                // Drawn as a circle by a canvas: a clip on a rounded rectangle cuts only to its
                // bounding box, and shader masks are not there on the software renderer.
                Item {
                    id: avatar
                    objectName: "avatar"
                    implicitWidth: 56
                    implicitHeight: 56
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: Material.theme === Material.Dark ? "#3a4254" : "#dfe6f3"
                        visible: picture.status !== Image.Ready
                    }
                    Label {
                        anchors.centerIn: parent
                        visible: picture.status !== Image.Ready
                        text: page.email.length > 0 ? page.email.charAt(0).toUpperCase() : ""
                        font.pixelSize: 22
                        opacity: 0.7
                    }
                    Image {
                        id: picture
                        objectName: "avatarImage"
                        anchors.fill: parent
                        source: UserPageActions.avatar(page.email)
                        cache: true
                        asynchronous: true
                        fillMode: Image.PreserveAspectCrop
                        visible: false
                        onStatusChanged: {
                            if (status === Image.Ready)
                                round.loadImage(source)
                        }
                    }
                    Canvas {
                        id: round
                        objectName: "avatarCircle"
                        anchors.fill: parent
                        visible: picture.status === Image.Ready
                        onImageLoaded: requestPaint()
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            const picked = picture.source.toString()
                            if (picture.status !== Image.Ready || !isImageLoaded(picked))
                                return
                            ctx.beginPath()
                            ctx.arc(width / 2, height / 2, Math.min(width, height) / 2, 0, 2 * Math.PI)
                            ctx.closePath()
                            ctx.clip()
                            ctx.drawImage(picked, 0, 0, width, height)
                        }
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
                loaded: page.userService ? page.userService.subscribeLoaded : false
            }

            GridLayout {
                id: tiles
                // The row of tiles spans the column like the card above and the box below: the
                // gaps take what the tiles leave (at most 30, at least 8).
                readonly property int tileWidth: 110
                Layout.alignment: Qt.AlignLeft
                columns: MyApp.desktop ? 5 : 3
                columnSpacing: Math.max(8, Math.min(30, Math.floor((column.width - columns * tileWidth) / (columns - 1))))
                rowSpacing: 16
                TileButton { title: "我的订单"; reason: page.tileReason; url: page.userService ? page.userService.orderUrl : "" }
                TileButton { title: "我的工单"; reason: page.tileReason; url: page.userService ? page.userService.ticketUrl : "" }
                TileButton { title: "我的余额"; reason: page.tileReason; url: page.userService ? page.userService.walletUrl : "" }
                TileButton { title: "我的邀请"; reason: page.tileReason; url: page.userService ? page.userService.inviteUrl : "" }
                TileButton { title: "流量明细"; reason: page.tileReason; url: page.userService ? page.userService.trafficUrl : "" }
            }

            AppearanceSettings { Layout.fillWidth: true; Layout.maximumWidth: Math.max(tiles.implicitWidth, 420) }

            Button {
                objectName: "signOut"
                Layout.fillWidth: true
                Layout.maximumWidth: 420
                Layout.alignment: Qt.AlignHCenter
                text: Translations.tr("退出登录")
                // As written, like the other buttons ("Sign out", not the style's "SIGN OUT").
                font.capitalization: Font.MixedCase
                enabled: !UserPageActions.signingOut
                Accessible.name: text
                Accessible.onPressAction: signOutDialog.open()
                onClicked: signOutDialog.open()
            }
        }
    }

    // Sign-out drops the proxy and the session: asked first.
    AppDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        title: Translations.tr("退出登录")
        text: Translations.tr("确定要退出登录吗？")
        buttons: [Translations.tr("取消"), Translations.tr("确认退出")]
        onButtonPressed: (index) => {
            close()
            if (index === 1)
                UserPageActions.signOut()
        }
    }

    Connections {
        target: UserPageActions
        function onMobilePageRequested(url) {
            Navigator.push("MobileWebView", { "url": url })
        }
    }
}
