import QtQuick
import Qt5Compat.GraphicalEffects
import Orvane.Playback

// The preview watermark drawn over the picture. It takes no input: every click and drag goes to
// the controls beneath it.
Item {
    id: overlay

    property alias screeningStart: watermark.screeningStart
    property alias viewerEmail: watermark.viewerEmail
    // The label showing the current slot; the other one fades out.
    readonly property WatermarkLabel currentLabel: shown === 0 ? first : second
    property int shown: 0

    Accessible.ignored: true

    PreviewWatermark {
        id: watermark
        objectName: "previewWatermark"
        onDrawingChanged: overlay.redraw()
        Component.onCompleted: overlay.redraw()
    }

    // A new slot is a new label: the old one fades out where it was while the new one fades in.
    // The tools of Qt 6.4 do not know qint64 (the slot's C++ type); the engine reads it as a
    // number, hence the "qmllint disable type".
    function redraw() {
        let label = currentLabel
        if (label.slot !== watermark.slot) { // qmllint disable type
            shown = 1 - shown
            label = currentLabel
            label.slot = watermark.slot
        }
        label.content = watermark.text
        label.spot = watermark.spot
    }

    component WatermarkLabel: Text {
        id: label

        // Inline components see nothing of this file's ids: what they need comes in here.
        required property Item area
        required property bool current
        property string content
        property int spot: 0
        property double slot: NaN
        readonly property real padding: 0.08 * area.height

        objectName: current ? "watermarkLabel" : "fadingWatermarkLabel"
        text: content
        textFormat: Text.PlainText
        opacity: current && content.length > 0 ? 1 : 0
        Behavior on opacity {
            NumberAnimation {
                duration: 1000
                easing.type: Easing.BezierSpline
                easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
            }
        }

        font.pixelSize: Math.max(0.04 * area.height, 14)
        font.weight: Font.DemiBold
        color: Qt.rgba(1, 0.271, 0.227, 0.8)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        width: Math.min(Math.ceil(metrics.advanceWidth) + 1, 0.8 * area.width)
        x: spot % 3 === 0 ? padding : spot % 3 === 1 ? (area.width - width) / 2 : area.width - padding - width
        y: spot < 3 ? padding : spot < 6 ? (area.height - height) / 2 : area.height - padding - height

        layer.enabled: opacity > 0
        layer.effect: DropShadow {
            radius: 2
            samples: 5
            horizontalOffset: 0
            verticalOffset: 0
            color: Qt.rgba(0, 0, 0, 0.5)
        }

        TextMetrics {
            id: metrics
            font: label.font
            text: label.content
        }
    }

    WatermarkLabel {
        id: first
        area: overlay
        current: overlay.shown === 0
    }
    WatermarkLabel {
        id: second
        area: overlay
        current: overlay.shown === 1
    }
}
