import QtQuick
import QtQuick.Controls
import Tavren

// Placeholder for the shop tab.
Page {
    objectName: "shopPage"
    EmptyStateView {
        anchors.centerIn: parent
        title: "商店"
    }
}
