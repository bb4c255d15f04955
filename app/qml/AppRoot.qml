import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavren

ApplicationWindow {
    id: root

    // The window facility shows the window once it is sized and centred.
    visible: false
    width: 400
    height: 600
    title: MyApp.title
    color: "transparent"

    Material.theme: ThemeController.isDark ? Material.Dark : Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue
    font.family: MyApp.fontFamily.length > 0 ? MyApp.fontFamily : font.family

    function pageUrl(name) {
        return Qt.resolvedUrl(name + ".qml")
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: SplashScreenPage {}
    }

    Component {
        id: routedPage
        // Wraps pages pushed as page routes, so the navigator hears when they are gone.
        Loader {
            property int scope: 0
            StackView.onRemoved: Navigator.pageRemoved(scope)
        }
    }

    Connections {
        target: Navigator
        function onPushRequested(page, properties, scope) {
            stack.push(routedPage, { "scope": scope, "source": root.pageUrl(page) })
        }
        function onPopRequested() {
            stack.pop()
        }
        function onReplaceAllRequested(page, properties) {
            stack.clear(StackView.Immediate)
            stack.push(root.pageUrl(page), properties)
        }
    }
}
