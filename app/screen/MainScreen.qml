import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren

// The signed-in user's screen: connect, shop and user pages as tabs.
Page {
    id: screen
    objectName: "mainScreen"

    // Not "state": inside the tab delegates that name is the item's own state string.
    MainScreenState {
        id: mainState
        objectName: "mainScreenState"
    }

    readonly property var tabs: [
        { "label": "首页", "icon": "qrc:/qt/qml/Tavren/assets/images/custom/index.svg" },
        { "label": "商店", "icon": "qrc:/qt/qml/Tavren/assets/images/custom/shop.svg" },
        { "label": "我的", "icon": "qrc:/qt/qml/Tavren/assets/images/custom/my2.svg" }
    ]

    // The side bar is redrawn for every new configuration record.
    readonly property var configEntity: Services.clashService ? Services.clashService.configEntity : null
    onConfigEntityChanged: mainState.writeModeLine(configEntity)
    Component.onCompleted: mainState.writeModeLine(configEntity)

    // Ctrl+1, Ctrl+2, Ctrl+3 choose the tabs while this screen is on top.
    Repeater {
        model: screen.tabs.length
        delegate: Item {
            required property int index
            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                // On top, not "Active": that status waits for the pop's transition to end,
                // and the keys must work as soon as the pushed page is gone.
                enabled: screen.StackView.view !== null && screen.StackView.view.currentItem === screen
                onActivated: mainState.selectTab(index)
            }
        }
    }

    Component {
        id: tabOptions
        Grid {
            columns: MyApp.desktop ? 1 : 3
            spacing: 12
            Repeater {
                model: screen.tabs
                delegate: TabOption {
                    required property var modelData
                    required property int index
                    objectName: "tab" + index
                    text: Translations.tr(modelData.label)
                    iconSource: modelData.icon
                    selected: mainState.selectedIndex === index
                    onClicked: mainState.selectTab(index)
                }
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Desktop: the side bar.
        Rectangle {
            id: sideBar
            objectName: "sideBar"
            visible: MyApp.desktop
            Layout.preferredWidth: 100
            Layout.fillHeight: true
            color: ThemeController.isDark ? "#252525" : "#F0F0F0"
            Accessible.role: Accessible.PageTabList
            Accessible.name: "tabs"

            DragHandler {
                target: null
                onActiveChanged: if (active) mainState.startDragging()
            }

            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: Qt.platform.os === "osx" ? 25 : 0
                spacing: 0
                AppIcon {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 16
                    size: 56
                }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: 2
                    Loader {
                        anchors.centerIn: parent
                        sourceComponent: tabOptions
                        active: MyApp.desktop
                    }
                }
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: 1
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            SwipeView {
                id: pages
                objectName: "pages"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                // Not a Tab stop itself: as one it handed the focus to the page's last focused
                // control with no keyboard reason, so a second round skipped controls and drew no
                // ring. Ctrl+1/2/3 change pages.
                focusPolicy: Qt.NoFocus
                activeFocusOnTab: false
                // Follows the tab controller both ways: a tap moves the pages, a swipe the highlight.
                onCurrentIndexChanged: if (mainState.tabController) mainState.tabController.index = currentIndex
                Connections {
                    target: mainState.tabController
                    function onIndexChanged() {
                        if (pages.currentIndex !== mainState.tabController.index)
                            pages.setCurrentIndex(mainState.tabController.index)
                    }
                }

                // Only the page shown (and its neighbours while a swipe moves them) takes part
                // in the keyboard's Tab order and the accessibility tree.
                ConnectPage { visible: SwipeView.isCurrentItem || pages.contentItem.moving }
                // The shop and user pages are made when first shown (a swipe shows them too) and
                // let go when left: after a start to the tray nobody has seen them. The shop page
                // stays while what a plan card started still has to show on it.
                Loader {
                    readonly property bool shown: SwipeView.isCurrentItem || pages.contentItem.moving
                    visible: shown
                    active: shown || PlanCards.pending || PlanCards.dialogOpen
                    sourceComponent: Component { ShopPage {} }
                }
                Loader {
                    readonly property bool shown: SwipeView.isCurrentItem || pages.contentItem.moving
                    visible: shown
                    active: shown || UserPageActions.signingOut
                    sourceComponent: Component { UserPage {} }
                }
            }

            // Elsewhere: a bottom row of the same options.
            Rectangle {
                visible: !MyApp.desktop
                Layout.fillWidth: true
                Layout.preferredHeight: 76
                color: ThemeController.isDark ? "#252525" : "#F0F0F0"
                Accessible.role: Accessible.PageTabList
                Accessible.name: "tabs"
                DragHandler {
                    target: null
                    onActiveChanged: if (active) mainState.startDragging()
                }
                Loader {
                    anchors.centerIn: parent
                    sourceComponent: tabOptions
                    active: !MyApp.desktop
                }
            }
        }
    }
}
