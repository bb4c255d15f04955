import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavren

StackView {
    id: stack
    objectName: "pageStack"

    Material.theme: ThemeController.isDark ? Material.Dark : Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    function pageUrl(name) {
        return Qt.resolvedUrl(name + ".qml")
    }

    function replaceAll(page, properties) {
        stack.clear(StackView.Immediate)
        stack.push(pageUrl(page), properties)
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
            stack.push(routedPage, { "scope": scope, "source": stack.pageUrl(page) })
        }
        function onPopRequested() {
            stack.pop()
        }
    }
}
