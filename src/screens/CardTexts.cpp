/*
 * Turns times, download progress and quality choices into the short texts of a screening card and
 * its quality menu. Callers pass the current time in, so the texts depend only on the arguments
 * and the local time zone.
 */
#include "CardTexts.h"

#include "DateStyle.h"

#include <cmath>

#include <cmath>

namespace orvane::CardTexts {

QString countdown(const QDateTime &to, const QDateTime &from)
{
    // Example: 125 seconds gives "2:05"; 7,500 seconds is not under 3,600, so the hours branch
    // gives 7500/3600 = 2 and 7500%3600/60 = 5, "2h 5m"; 200,000 seconds gives 2 days and
    // 200000%86400/3600 = 7, "2d 7h".
    const qint64 s = from.msecsTo(to) / 1000; // truncated toward zero
    if (s < 3600)
        return QString::asprintf("%d:%02d", int(s / 60), int(s % 60));
    if (s < 86400)
        return QString::number(s / 3600) + QStringLiteral("h ") + QString::number(s % 3600 / 60) + u'm';
    return QString::number(s / 86400) + QStringLiteral("d ") + QString::number(s % 86400 / 3600) + u'h';
}

QString notDownloadedLabel(const std::optional<QDateTime> &start, const QDateTime &now)
{
    if (!start || *start <= now)
        return QStringLiteral("Not downloaded");
    // Whole days, as a calendar counts them: the same wall-clock time one day later is one day,
    // across a daylight-saving change too.
    const QDateTime from = now.toLocalTime();
    const QDateTime to = start->toLocalTime();
    // Calendar days between the two dates, then stepped back while the same time that many days on
    // is past the start: now at 22:00 and a start at 08:00 two dates later gives 2, but 22:00 plus
    // two days passes 08:00, so 1.
    qint64 days = from.date().daysTo(to.date());
    while (days > 0 && from.addDays(days) > to)
        --days;
    // Fewer than two whole days reads as soon, so "in 1 day" is never shown.
    if (days < 2)
        return QStringLiteral("Not downloaded \u2014 event is soon");
    return QStringLiteral("Not downloaded \u2014 event in ") + QString::number(days)
        + QStringLiteral(" days");
}

int percent(double progress)
{
    // Truncated, not rounded: 0.999 gives 99, so 100% appears only once progress reaches 1.
    return int(std::trunc(progress * 100));
}

QString progressText(double progress, bool isPaused)
{
    return (isPaused ? QStringLiteral("Paused \u2014 ") : QStringLiteral("Downloading "))
        + QString::number(percent(progress)) + u'%';
}

QString downloadTitle(
    const QList<DownloadQuality> &qualities, const std::optional<DownloadQuality> &selection)
{
    // With a single quality there is no choice, so its label is left out.
    if (qualities.size() > 1 && selection)
        return QStringLiteral("Download ") + selection->label();
    return QStringLiteral("Download");
}

QualityMenuEntry qualityMenuEntry(const DownloadQuality &quality, std::optional<qint64> freeBytes,
    std::optional<double> bytesPerSecond, const QDateTime &now)
{
    // This branch reads *freeBytes, so it counts on diskSpaceProblem answering true only when the
    // free space is known.
    if (DownloadQuality::diskSpaceProblem(quality.estimatedBytes, freeBytes))
        return {quality.menuTitle() + QStringLiteral(" \u00B7 won't fit \u2014 ")
                + DownloadQuality::formatted(*freeBytes) + QStringLiteral(" free"),
            false};
    QString title = quality.menuTitle();
    if (quality.estimatedBytes && bytesPerSecond && *bytesPerSecond > 0) {
        // The finish time, rounded up to whole seconds: 2,500,000,000 bytes at 25,000,000 bytes a
        // second is 100 seconds after now.
        const QDateTime ready
            = now.addSecs(qint64(std::ceil(double(*quality.estimatedBytes) / *bytesPerSecond)));
        // The time alone today; with the weekday on another day.
        const bool today = ready.toLocalTime().date() == now.toLocalTime().date();
        const DateStyle style {today ? QStringLiteral("jmm") : QStringLiteral("EEEjmm")};
        title += QStringLiteral(" \u00B7 ready by ") + style.format(ready);
    }
    return {title, true};
}

} // namespace orvane::CardTexts
