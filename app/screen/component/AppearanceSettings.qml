import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavren

// The user's theme (light, dark, or the desktop's) and language (中文, English); both apply at
// once. Each language keeps its own name in every language, so anyone can find theirs.
Pane {
    id: settings
    objectName: "appearanceSettings"

    readonly property var themes: [
        { "key": "light", "label": "浅色" },
        { "key": "dark", "label": "深色" },
        { "key": "system", "label": "跟随系统" }
    ]
    readonly property var languages: [
        { "key": "zh_CN", "label": "中文" },
        { "key": "en_US", "label": "English" }
    ]
    readonly property string language: MyApp.localeName.indexOf("en") === 0 ? "en_US" : "zh_CN"

    padding: 16
    background: Rectangle {
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(settings.Material.foreground.r, settings.Material.foreground.g,
                              settings.Material.foreground.b, 0.2)
    }
    Accessible.role: Accessible.Grouping
    Accessible.name: Translations.tr("外观与语言")

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        Label {
            text: Translations.tr("外观与语言")
            font.pixelSize: 15
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        RowLayout {
            spacing: 4
            Label {
                Layout.preferredWidth: 90
                text: Translations.tr("主题")
            }
            Repeater {
                model: settings.themes
                delegate: RadioButton {
                    required property var modelData
                    objectName: "theme_" + modelData.key
                    text: Translations.tr(modelData.label)
                    checked: ThemeController.choice === modelData.key
                    function choose() {
                        ThemeController.setChoice(modelData.key)
                        checked = Qt.binding(() => ThemeController.choice === modelData.key)
                    }
                    onClicked: choose()
                    Accessible.name: text
                    Accessible.onPressAction: choose()
                }
            }
        }

        RowLayout {
            spacing: 4
            Label {
                Layout.preferredWidth: 90
                text: Translations.tr("语言")
            }
            Repeater {
                model: settings.languages
                delegate: RadioButton {
                    required property var modelData
                    objectName: "language_" + modelData.key
                    text: modelData.label
                    checked: settings.language === modelData.key
                    function choose() {
                        MyApp.setLanguage(modelData.key)
                        checked = Qt.binding(() => settings.language === modelData.key)
                    }
                    onClicked: choose()
                    Accessible.name: text
                    Accessible.onPressAction: choose()
                }
            }
        }
    }
}
