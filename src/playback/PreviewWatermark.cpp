/*
 * Computes the preview watermark from a replaceable clock, the screening start and the e-mail
 * address. A timer calls redraw every slot length, and drawingChanged is emitted only when the
 * text or the slot number has changed. The spot is derived from the slot alone.
 */
#include "PreviewWatermark.h"

#include <QLocale>
#include <QTimeZone>

namespace orvane {

namespace {

const QDateTime &referenceDate()
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return reference;
}

} // namespace

std::optional<QString> PreviewWatermark::text(const std::optional<QDateTime> &screeningStart,
    const std::optional<QString> &viewerEmail, const QDateTime &at)
{
    if (!screeningStart || !screeningStart->isValid())
        return std::nullopt;
    // Example: for a 20:00 screening, at 14:00 or later gives nothing, while 13:59 still gives the
    // text.
    if (at >= screeningStart->addSecs(-previewLeadSeconds))
        return std::nullopt;
    QStringList parts {QStringLiteral("Preview - not for distribution")};
    if (viewerEmail)
        parts << *viewerEmail;
    parts << formatDate(*screeningStart);
    return parts.join(QStringLiteral(" \u00B7 "));
}

qint64 PreviewWatermark::slotAt(const QDateTime &at)
{
    // Whole seconds would round a negative fraction the wrong way; milliseconds keep it exact.
    const qint64 milliseconds = referenceDate().msecsTo(at);
    // Example: 13 seconds after the reference moment gives 13000 / 6000 = 2.
    return milliseconds / (slotSeconds * 1000);
}

PreviewWatermark::Spot PreviewWatermark::spotFor(qint64 slot)
{
    // The multiplication is unsigned, so it wraps modulo 2^64 in the same way on every machine.
    // Example: slot 1 gives 2654435761 % 9 = 7, which is Bottom.
    const quint64 hashed = quint64(slot) * 2654435761ULL;
    return Spot(hashed % 9);
}

QString PreviewWatermark::formatDate(const QDateTime &date)
{
    // The C locale has the English month names and lower-cases "ap", as the design's fixed
    // en_US_POSIX format with "am" and "pm" does.
    return QLocale::c().toString(date.toLocalTime(), QStringLiteral("MMM d, yyyy 'at' h:mm ap"));
}

PreviewWatermark::PreviewWatermark(QObject *parent)
    : QObject(parent)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // The timeline counts its six seconds from the moment the watermark is made.
    m_timeline.setInterval(slotSeconds * 1000);
    connect(&m_timeline, &QTimer::timeout, this, &PreviewWatermark::redraw);
    m_timeline.start();
    redraw();
}

void PreviewWatermark::setScreeningStart(const QDateTime &start)
{
    const std::optional<QDateTime> value = start.isValid() ? std::optional(start) : std::nullopt;
    // Invalid dates map to none, and an unchanged value emits nothing and skips the redraw.
    if (value == m_screeningStart)
        return;
    m_screeningStart = value;
    Q_EMIT inputChanged();
    redraw();
}

void PreviewWatermark::setViewerEmail(const QString &email)
{
    const std::optional<QString> value = email.isEmpty() ? std::nullopt : std::optional(email);
    if (value == m_viewerEmail)
        return;
    m_viewerEmail = value;
    Q_EMIT inputChanged();
    redraw();
}

void PreviewWatermark::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    redraw();
}

void PreviewWatermark::redraw()
{
    const QDateTime now = m_clock();
    const QString text = PreviewWatermark::text(m_screeningStart, m_viewerEmail, now).value_or(QString());
    const qint64 slot = slotAt(now);
    if (text == m_text && slot == m_slot)
        return;
    m_text = text;
    m_slot = slot;
    Q_EMIT drawingChanged();
}

} // namespace orvane
