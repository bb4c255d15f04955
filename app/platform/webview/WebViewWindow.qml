import QtQuick
import QtQuick.Window
import QtWebEngine

// One desktop web view window: a title bar area of its own above one web page.
Window {
    id: window

    required property url startUrl
    required property string injectedScript
    required property string windowTitle
    required property int titleBarHeight
    required property string userAgentName
    required property string profileFolder
    required property QtObject reporter

    title: windowTitle
    visible: false
    color: "#ffffff"

    // One folder shared by every web view window of the client.
    WebEngineProfile {
        id: profile
        storageName: "tavren-webview"
        offTheRecord: false
        persistentStoragePath: window.profileFolder
        cachePath: window.profileFolder + "/cache"
        persistentCookiesPolicy: WebEngineProfile.AllowPersistentCookies
    }

    Rectangle {
        id: titleBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: window.titleBarHeight
        color: "#f3f5f9"

        DragHandler {
            target: null
            onActiveChanged: if (active) window.startSystemMove()
        }

        Row {
            id: actions
            anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
            spacing: 4
            Repeater {
                model: [
                    { "label": "\u2190", "name": "Back", "enabled": view.canGoBack, "act": function() { view.goBack() } },
                    { "label": "\u2192", "name": "Forward", "enabled": view.canGoForward, "act": function() { view.goForward() } },
                    { "label": "\u21bb", "name": "Reload", "enabled": true, "act": function() { view.reload() } }
                ]
                delegate: Rectangle {
                    required property var modelData
                    width: 28; height: 28; radius: 14
                    color: hover.hovered ? "#e1e6ef" : "transparent"
                    opacity: modelData.enabled ? 1 : 0.35
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.name
                    Accessible.onPressAction: if (modelData.enabled) modelData.act()
                    Text { anchors.centerIn: parent; text: modelData.label; font.pixelSize: 16; color: "#39404d" }
                    HoverHandler { id: hover }
                    TapHandler { onTapped: if (modelData.enabled) modelData.act() }
                }
            }
        }

        Text {
            anchors { left: actions.right; leftMargin: 12; right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: view.title
            elide: Text.ElideRight
            color: "#39404d"
            font.pixelSize: 13
        }
    }

    WebEngineView {
        id: view
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }
        profile: profile

        onLoadingChanged: function(request) {
            if (request.status === WebEngineView.LoadSucceededStatus)
                window.reporter.status("loaded")
        }
        onJavaScriptConsoleMessage: function(level, message, lineNumber, sourceID) {
            window.reporter.console(message)
        }
    }

    Component.onCompleted: {
        if (userAgentName.length > 0)
            profile.httpUserAgent = profile.httpUserAgent + " " + userAgentName
        // Before the page's own scripts, in every document of the window.
        const script = WebEngine.script()
        script.name = "tavren-authorization"
        script.sourceCode = injectedScript
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        script.runsOnSubFrames = false
        view.userScripts.insert(script)
        view.url = startUrl
    }
}
