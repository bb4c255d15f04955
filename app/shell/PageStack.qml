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

    // Screens by name; a name with a "/" is a path under screen/ ("page/shop/ShopPage").
    readonly property var pages: ({
        "MainScreen": "../screen/MainScreen.qml",
        "LoginPage": "../screen/page/user/LoginPage.qml",
        "ProxyPage": "../screen/page/proxy/ProxyPage.qml",
        "ShopPage": "../screen/page/shop/ShopPage.qml",
        "UserPage": "../screen/page/user/UserPage.qml"
    })

    function pageUrl(name) {
        if (pages[name] !== undefined)
            return Qt.resolvedUrl(pages[name])
        if (name.indexOf("/") >= 0)
            return Qt.resolvedUrl("../screen/" + name + ".qml")
        return Qt.resolvedUrl(name + ".qml")
    }

    function replaceAll(page, properties) {
        stack.clear(StackView.Immediate)
        stack.push(pageUrl(page), properties || {})
    }

    Component {
        id: routedPage
        // Wraps pages pushed as page routes, so the navigator hears when they are gone; the
        // page gets the properties it was pushed with.
        Loader {
            property int scope: 0
            property url pageSource
            property var pageProperties: ({})
            StackView.onRemoved: Navigator.pageRemoved(scope)
            Component.onCompleted: setSource(pageSource, pageProperties)
        }
    }

    Connections {
        target: Navigator
        function onPushRequested(page, properties, scope) {
            stack.push(routedPage, {
                "scope": scope,
                "pageSource": stack.pageUrl(page),
                "pageProperties": properties
            })
        }
        function onPopRequested() {
            stack.pop()
        }
    }

    // The core service's profile rewrite holds the screens until it is done.
    LoadingIndicator {
        parent: stack
        z: 999
        running: Services.clashService ? Services.clashService.loading === true : false
    }

    // One toast at a time over every page.
    AppToast {
        parent: stack
        z: 1000
    }
}
