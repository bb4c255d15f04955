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

    // A page made ahead by prepare(): { "page", "component", "incubator" }. The page it holds
    // is shown by the next replaceAll() of the same page with no properties, else let go.
    property var prepared: null
    // A made-ahead page on the stack: the stack did not create it, so it does not destroy it.
    property Item preparedShown: null

    function prepare(page) {
        if (stack.prepared)
            return
        const entry = { "page": page, "component": Qt.createComponent(pageUrl(page), Component.Asynchronous), "incubator": null }
        stack.prepared = entry
        const incubate = () => {
            if (stack.prepared !== entry || entry.component.status !== Component.Ready)
                return
            entry.incubator = entry.component.incubateObject(stack, { "visible": false }, Qt.Asynchronous)
        }
        if (entry.component.status === Component.Loading)
            entry.component.statusChanged.connect(incubate)
        else
            incubate()
    }

    // The made-ahead page when it is `page` and nothing is asked of it; it is finished now if
    // still being made. Any other one is let go.
    function takePrepared(page, properties) {
        const entry = stack.prepared
        stack.prepared = null
        if (!entry || !entry.incubator)
            return null
        const wanted = entry.page === page && Object.keys(properties || {}).length === 0
        const incubator = entry.incubator
        if (incubator.status === Component.Loading) {
            if (!wanted) {
                incubator.onStatusChanged = (status) => {
                    if (status === Component.Ready)
                        incubator.object.destroy()
                }
                return null
            }
            incubator.forceCompletion()
        }
        if (incubator.status !== Component.Ready)
            return null
        if (!wanted) {
            incubator.object.destroy()
            return null
        }
        return incubator.object
    }

    function replaceAll(page, properties) {
        const made = stack.takePrepared(page, properties)
        const shown = stack.preparedShown
        stack.clear(StackView.Immediate)
        if (shown)
            shown.destroy()
        stack.preparedShown = made
        if (made)
            stack.push(made)
        else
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

    // ---- the keyboard
    // The page on top (a routed page is wrapped in a loader).
    function currentPage() {
        const top = stack.currentItem
        if (top && top.objectName === "" && top.item !== undefined && top.item !== null)
            return top.item
        return top
    }

    // Esc leaves a pushed page the way its back button does.
    function goBack() {
        if (stack.depth < 2)
            return
        const page = stack.currentPage()
        if (page && typeof page.goBack === "function")
            page.goBack()
        else
            Navigator.pop()
    }

    // Ctrl+F: the node search, opening the node page from the main screen first.
    property bool searchWanted: false
    function focusNodeSearch() {
        const page = stack.currentPage()
        const field = KeyboardNavigation.findSearchField(page)
        if (field) {
            field.forceActiveFocus(Qt.ShortcutFocusReason)
            if (typeof field.selectAll === "function")
                field.selectAll()
            return
        }
        if (page && page.objectName === "mainScreen") {
            stack.searchWanted = true
            Navigator.push("ProxyPage", {})
        }
    }
    onCurrentItemChanged: {
        if (searchWanted) {
            searchWanted = false
            Qt.callLater(stack.focusNodeSearch)
        }
    }

    Shortcut {
        sequence: "Esc"
        enabled: stack.depth > 1
        onActivated: stack.goBack()
    }
    Shortcut {
        sequence: StandardKey.Find
        onActivated: stack.focusNodeSearch()
    }

    // Enter (and Space where the control does not take it) acts on the focused control.
    Keys.onPressed: (event) => {
        const activates = event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
        if (!activates || (event.modifiers & ~Qt.KeypadModifier) !== 0 || event.isAutoRepeat)
            return
        if (KeyboardNavigation.activate(stack.Window.activeFocusItem))
            event.accepted = true
    }

    // Focus moved by the keyboard: ring it and scroll it into view.
    readonly property Item focusedItem: stack.Window.activeFocusItem
    onFocusedItemChanged: {
        if (focusedItem && focusedItem.visualFocus === true)
            KeyboardNavigation.ensureVisible(focusedItem)
    }
    FocusRing {
        target: stack.focusedItem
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
