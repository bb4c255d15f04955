import QtQuick
import QtQuick.Controls
import Tavren

// Placeholder for the user tab.
Page {
    objectName: "userPage"
    EmptyStateView {
        anchors.centerIn: parent
        title: "我的"
    }
}
