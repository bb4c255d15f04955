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
    // The page the splash said comes next, to be made once the stack is loaded.
    property string pendingPrepare: ""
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
        // Loaded ahead (the splash's last stages), it stays out of sight until the first replace.
        visible: false
        source: "PageStack.qml"
        onLoaded: {
            if (root.pendingPrepare !== "") {
                item.prepare(root.pendingPrepare)
                root.pendingPrepare = ""
            }
            if (root.pendingReplace) {
                const replace = root.pendingReplace
                root.pendingReplace = null
                root.showStack(replace.page, replace.properties)
            }
        }
    }

    function showStack(page, properties) {
        stack.item.replaceAll(page, properties)
        stack.visible = true
        splash.active = false
    }

    Connections {
        target: Navigator
        function onPrepareRequested(page) {
            if (stack.status === Loader.Ready) {
                stack.item.prepare(page)
                return
            }
            root.pendingPrepare = page
            if (!stack.active) {
                stack.asynchronous = true
                stack.active = true
            }
        }
        function onReplaceAllRequested(page, properties) {
            if (stack.status === Loader.Ready) {
                root.showStack(page, properties)
                return
            }
            root.pendingReplace = { "page": page, "properties": properties }
            // A load begun ahead finishes now rather than in idle slices.
            stack.asynchronous = false
            stack.active = true
        }
    }
}
