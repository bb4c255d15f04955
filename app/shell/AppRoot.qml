import QtQuick
import Tavren

// The root window. The splash screen is drawn with plain Qt Quick items so the first frame
// does not wait for the controls library; the page stack (and with it the controls and their
// theme) is created on the first navigation.
Window {
    id: root

    // The window facility shows the window once it is sized and centred.
    visible: false
    width: 400
    height: 600
    title: MyApp.title
    color: "transparent"

    property var pendingReplace: null
    // What the screens see of the theme choice.
    readonly property bool darkTheme: ThemeController.isDark

    Loader {
        id: splash
        anchors.fill: parent
        source: "SplashScreenPage.qml"
    }

    Loader {
        id: stack
        anchors.fill: parent
        active: false
        asynchronous: false
        source: "PageStack.qml"
        onLoaded: {
            if (root.pendingReplace) {
                item.replaceAll(root.pendingReplace.page, root.pendingReplace.properties)
                root.pendingReplace = null
            }
            splash.active = false
        }
    }

    Connections {
        target: Navigator
        function onReplaceAllRequested(page, properties) {
            if (stack.status === Loader.Ready) {
                stack.item.replaceAll(page, properties)
                return
            }
            root.pendingReplace = { "page": page, "properties": properties }
            stack.active = true
        }
    }
}
