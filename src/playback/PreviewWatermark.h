#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace orvane {

// The watermark of a film watched well before its screening: what it says and where it stands.
// Text and place are a function of the clock, the screening start and the e-mail only, so every
// copy of the program puts it at the same place at the same moment. The view draws it
// (PreviewWatermarkView.qml); this object recomputes it every six seconds.
class PreviewWatermark : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // An invalid date: no screening start.
    Q_PROPERTY(QDateTime screeningStart READ screeningStartDate WRITE setScreeningStart NOTIFY inputChanged)
    // Empty: no e-mail known.
    Q_PROPERTY(QString viewerEmail READ viewerEmailText WRITE setViewerEmail NOTIFY inputChanged)
    // Empty: nothing is drawn.
    Q_PROPERTY(QString text READ text NOTIFY drawingChanged)
    Q_PROPERTY(qint64 slot READ slot NOTIFY drawingChanged)
    // Index into the nine spots: column = spot % 3 (leading, centre, trailing), row = spot / 3
    // (top, centre, bottom).
    Q_PROPERTY(int spot READ spot NOTIFY drawingChanged)
public:
    enum class Spot {
        TopLeading,
        Top,
        TopTrailing,
        Leading,
        Center,
        Trailing,
        BottomLeading,
        Bottom,
        BottomTrailing
    };
    Q_ENUM(Spot)

    static constexpr int slotSeconds = 6;
    // The watermark shows only while the screening is more than this far away.
    static constexpr qint64 previewLeadSeconds = 6 * 60 * 60;

    // The watermark text drawn at the moment at, or none.
    static std::optional<QString> text(const std::optional<QDateTime> &screeningStart,
        const std::optional<QString> &viewerEmail, const QDateTime &at);
    // The number of the six-second slot at holds, counted from 2001-01-01 00:00:00 UTC.
    static qint64 slotAt(const QDateTime &at);
    // The spot of a slot: multiplicative hashing with the 32-bit golden-ratio constant.
    static Spot spotFor(qint64 slot);
    // Like "Mar 7, 2025 at 7:30 pm", in this machine's time zone.
    static QString formatDate(const QDateTime &date);

    explicit PreviewWatermark(QObject *parent = nullptr);

    QDateTime screeningStartDate() const { return m_screeningStart.value_or(QDateTime()); }
    void setScreeningStart(const QDateTime &start);
    QString viewerEmailText() const { return m_viewerEmail.value_or(QString()); }
    void setViewerEmail(const QString &email);

    QString text() const { return m_text; }
    qint64 slot() const { return m_slot; }
    int spot() const { return int(spotFor(m_slot)); }

    void setClock(std::function<QDateTime()> clock);
    // What the timeline does every six seconds; public for tests that move the clock.
    Q_INVOKABLE void redraw();

Q_SIGNALS:
    void inputChanged();
    void drawingChanged();

private:
    std::optional<QDateTime> m_screeningStart;
    std::optional<QString> m_viewerEmail;
    std::function<QDateTime()> m_clock;
    QTimer m_timeline;
    QString m_text;
    qint64 m_slot = 0;
};

} // namespace orvane
