import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavren

// Sign-in, two-step sign-up (e-mail, password and confirmation, then the invite code) and
// recovery. The page's handlers answer through `page`: an empty text is success.
Pane {
    id: form
    objectName: "loginForm"

    required property var page
    property string title: "Tavren Pro"
    // "signin", "signup", "signupExtra", "recover"
    property string mode: "signin"

    padding: 24
    background: Item {}

    function tr(key) { return Translations.tr(key) }

    function checkCredentials(signingUp) {
        email.error = form.page.validateEmail(email.text)
        // Sign-up's 8-character rule shows here, before the invite-code step.
        password.error = signingUp ? form.page.validateSignUpPassword(password.text)
                                   : form.page.validatePassword(password.text)
        confirm.error = signingUp ? form.page.validateConfirm(password.text, confirm.text) : ""
        return email.error === "" && password.error === "" && confirm.error === ""
    }

    function submitSignIn() {
        if (form.page.busy || !checkCredentials(false))
            return
        form.page.authUser(email.text, password.text)
    }
    function submitSignUpFirst() {
        if (checkCredentials(true))
            form.mode = "signupExtra"
    }
    function submitSignUp() {
        if (form.page.busy)
            return
        form.page.signupUser(email.text, password.text, { "inviteCode": invite.text })
    }
    function submitRecovery() {
        email.error = form.page.validateEmail(email.text)
        if (email.error === "")
            form.page.recoverPassword(email.text)
    }

    Connections {
        target: form.page
        function onAuthFinished(error) {
            if (error.length > 0) {
                Toast.show(error)
                return
            }
            form.page.completeSignIn()
        }
        function onSignupFinished(error) {
            if (error.length > 0) {
                Toast.show(error)
                return
            }
            Toast.showFor("An activation link has been sent", 4000)
            form.page.completeSignIn()
        }
        // A failure has already been told in a toast of its own.
        function onRecoverFinished(error) {
            if (error.length === 0)
                Toast.show("An email has been sent")
            form.mode = "signin"
        }
    }

    contentItem: ColumnLayout {
        spacing: 12

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            size: 72
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: form.title
            font.pixelSize: 26
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            visible: form.mode === "recover" || form.mode === "signupExtra"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: form.mode === "recover" ? form.tr("重置密码") : form.tr("请填写邀请码, 没有可留空")
            font.pixelSize: 16
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        FormField {
            id: email
            objectName: "emailField"
            Layout.fillWidth: true
            visible: form.mode !== "signupExtra"
            hint: form.tr("邮箱")
            iconSource: "qrc:/qt/qml/Tavren/assets/images/icons/email.svg"
            input.inputMethodHints: Qt.ImhEmailCharactersOnly
            input.onAccepted: form.mode === "signin" ? form.submitSignIn() : password.input.forceActiveFocus()
        }
        Label {
            Layout.fillWidth: true
            visible: form.mode === "recover"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            opacity: 0.7
            text: form.tr("输入邮箱后点击跳转到官网重置密码")
        }
        FormField {
            id: password
            objectName: "passwordField"
            Layout.fillWidth: true
            visible: form.mode === "signin" || form.mode === "signup"
            hint: form.tr("密码")
            echoMode: TextInput.Password
            iconSource: "qrc:/qt/qml/Tavren/assets/images/icons/lock.svg"
            input.onAccepted: form.mode === "signin" ? form.submitSignIn() : confirm.input.forceActiveFocus()
        }
        FormField {
            id: confirm
            objectName: "confirmField"
            Layout.fillWidth: true
            visible: form.mode === "signup"
            hint: form.tr("确认密码")
            echoMode: TextInput.Password
            iconSource: "qrc:/qt/qml/Tavren/assets/images/icons/lock.svg"
            input.onAccepted: form.submitSignUpFirst()
        }
        FormField {
            id: invite
            objectName: "inviteField"
            Layout.fillWidth: true
            visible: form.mode === "signupExtra"
            hint: form.tr("邀请码(选填)")
            iconSource: "qrc:/qt/qml/Tavren/assets/images/icons/gift.svg"
            input.onAccepted: form.submitSignUp()
        }

        FormLink {
            Layout.alignment: Qt.AlignRight
            visible: form.mode === "signin"
            text: form.tr("忘记密码(可跳转到最新官网地址)")
            onActivated: form.mode = "recover"
        }

        FormButton {
            id: primary
            objectName: "primaryButton"
            Layout.fillWidth: true
            highlighted: true
            enabled: !form.page.busy
            text: form.mode === "signin" ? form.tr("登录")
                : form.mode === "signup" ? form.tr("注册")
                : form.mode === "signupExtra" ? form.tr("提交")
                : form.tr("去官网重置密码")
            onActivated: {
                if (form.mode === "signin") form.submitSignIn()
                else if (form.mode === "signup") form.submitSignUpFirst()
                else if (form.mode === "signupExtra") form.submitSignUp()
                else form.submitRecovery()
            }
        }
        FormButton {
            objectName: "secondaryButton"
            Layout.fillWidth: true
            flat: true
            text: form.mode === "signin" ? form.tr("注册")
                : form.mode === "signup" ? form.tr("登录")
                : form.tr("返回")
            onActivated: {
                if (form.mode === "signin") form.mode = "signup"
                else if (form.mode === "signup") form.mode = "signin"
                else if (form.mode === "signupExtra") form.mode = "signup"
                else form.mode = "signin"
            }
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 32
            running: form.page.busy
            visible: running
        }
    }
}
