import QtQuick
import QtWebEngine

// The in-app web view page of Android and iOS: one panel page with the user signed in. It
// reports how a payment ended when it closes. It lives in the web engine's library, so a
// desktop client never loads it.
Item {
    id: page

    required property string url
    // function(result), result 0 paymentSuccess, 1 networkError, 2 unknown; may be null
    property var onResult: null
    // The signed-in user's token; absent (undefined) stores nothing.
    property var token: undefined
    // The whole User-Agent string: the client key.
    property string userAgent: ""
    // How an outside address (a payment app) is handed to the system; gives whether it went.
    property var openExternally: function(address) { return Qt.openUrlExternally(address) }

    property bool loadErrorSeen: false
    property bool paymentSuccessSeen: false
    property bool resultReported: false
    // The address the web view shows now.
    readonly property url currentUrl: view.url

    // Every line the page prints, as it prints it, and all of them so far.
    signal printed(string line)
    property var log: []

    readonly property var resultValues: ({ "paymentSuccess": 0, "networkError": 1, "unknown": 2 })

    function printLine(line) {
        console.info(line)
        log.push(line)
        printed(line)
    }

    // A JavaScript string literal that reads back as `text` exactly, safe for any content.
    function literal(text) {
        return JSON.stringify(String(text)).replace(/[\u2028\u2029<>&']/g, function(c) {
            return "\\u" + ("0000" + c.charCodeAt(0).toString(16)).slice(-4)
        })
    }

    // Stores the token only in documents of the page's own origin, never in a payment
    // provider's or another site's.
    readonly property string tokenScript: token === undefined || token === null ? "void 0" :
        "(function () { try { if (window.location.origin === new URL(" + literal(url) + ").origin) " +
        "window.localStorage.setItem('authorization', " + literal(token) + "); return ''; } " +
        "catch (e) { return 'error: ' + e; } })()"

    // scheme://host of the page address, for the "get_order" body.
    readonly property string pageDomain: {
        const match = /^([a-zA-Z][a-zA-Z0-9+.-]*:\/\/)(\[[^\]]*\]|[^\/:?#]*)/.exec(url)
        return match ? match[1] + match[2] : ""
    }

    // Rewrites the body of the panel's "get_order" requests: "domain" becomes the page's.
    readonly property string ajaxScript:
        "(function () {\n" +
        "  const domain = " + literal(pageDomain) + ";\n" +
        "  const open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;\n" +
        "  XMLHttpRequest.prototype.open = function (method, address) {\n" +
        "    this.__tavrenUrl = String(address); return open.apply(this, arguments); };\n" +
        "  XMLHttpRequest.prototype.send = function (body) {\n" +
        "    if (this.__tavrenUrl && this.__tavrenUrl.indexOf('get_order') >= 0 && typeof body === 'string') {\n" +
        "      try { const data = JSON.parse(body); data.domain = domain; body = JSON.stringify(data); }\n" +
        "      catch (e) { console.log('AJAX intercept error: ' + e); }\n" +
        "    }\n" +
        "    return send.call(this, body); };\n" +
        "})();\n"

    function reportResult() {
        if (resultReported)
            return
        resultReported = true
        if (typeof onResult !== "function")
            return
        onResult(paymentSuccessSeen ? resultValues.paymentSuccess
                 : loadErrorSeen ? resultValues.networkError : resultValues.unknown)
    }

    WebEngineProfile {
        id: profile
        offTheRecord: true
    }

    WebEngineView {
        id: view
        anchors.fill: parent
        profile: profile
        zoomFactor: 1.0

        onLoadingChanged: function(request) {
            const address = request.url.toString()
            if (request.status === WebEngineView.LoadStartedStatus) {
                page.printLine("Started loading: " + address)
                if (address.startsWith("alipay")) {
                    // The payment app takes it; this page stays where it is.
                    page.openExternally(address)
                    view.stop()
                    return
                }
                view.runJavaScript(page.tokenScript, function(result) {
                    if (typeof result === "string" && result.startsWith("error: "))
                        page.printLine("JavaScript execution error on load start: " + result.slice(7))
                })
            } else if (request.status === WebEngineView.LoadSucceededStatus) {
                page.printLine("Finished loading: " + address)
                view.runJavaScript(page.tokenScript, function(result) {
                    if (typeof result === "string" && result.startsWith("error: ")) {
                        page.printLine("JavaScript execution error on load stop: " + result.slice(7))
                        return
                    }
                    if (address.indexOf("success") >= 0)
                        page.paymentSuccessSeen = true
                })
            } else if (request.status === WebEngineView.LoadFailedStatus && !address.startsWith("alipay")) {
                if (request.errorDomain === WebEngineView.HttpStatusCodeDomain)
                    page.printLine("HTTP error: " + request.errorCode + " - " + request.errorString + " for URL: " + address)
                else
                    page.printLine("Load error: " + request.errorCode + " - " + request.errorString + " for URL: " + address)
                page.loadErrorSeen = true
            }
        }

        onNavigationRequested: function(request) {
            const address = request.url.toString()
            page.printLine("Navigating to: " + address)
            if (!address.startsWith("alipay"))
                return
            let launched = false
            try {
                launched = page.openExternally(address)
            } catch (e) {
                page.printLine("Failed to launch external URL: " + e)
                return
            }
            if (launched)
                request.action = WebEngineNavigationRequest.IgnoreRequest
            else
                page.printLine("Failed to launch external URL: " + address)
        }

        onJavaScriptConsoleMessage: function(level, message, lineNumber, sourceID) {
            if (message.startsWith("AJAX intercept error: "))
                page.printLine(message)
            else
                page.printLine("Console: " + message)
        }
    }

    Component.onCompleted: {
        if (userAgent.length > 0)
            profile.httpUserAgent = userAgent
        const script = WebEngine.script()
        script.name = "tavren-ajax"
        script.sourceCode = ajaxScript
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        view.userScripts.insert(script)
        page.printLine("WebView created successfully")
        view.url = page.url
    }
    Component.onDestruction: reportResult()
}
