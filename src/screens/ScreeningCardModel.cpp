/*
 * Derives what a screening card shows from a screening, its download record and the live transfer
 * figures at a given moment. The results are plain values that the list models compare and expose
 * to QML. screeningCardState first fills in the title and schedule. It then picks the status and
 * buttons from the screening alone when there is no record, or from the record's state otherwise.
 * otherDownloadState does the same for a record whose screening is no longer listed, and actions
 * travel to QML as strings through actionName and actionFromName.
 */
#include "ScreeningCardModel.h"

#include "CardTexts.h"
#include "Symbols.h"

#include <QVariantList>

namespace orvane {

// These strings are what QML receives and sends back; deleteDownload travels as "delete".
QString actionName(ScreeningAction action)
{
    switch (action) {
    case ScreeningAction::download:
        return QStringLiteral("download");
    case ScreeningAction::play:
        return QStringLiteral("play");
    case ScreeningAction::pause:
        return QStringLiteral("pause");
    case ScreeningAction::resume:
        return QStringLiteral("resume");
    case ScreeningAction::cancel:
        return QStringLiteral("cancel");
    case ScreeningAction::retry:
        return QStringLiteral("retry");
    case ScreeningAction::deleteDownload:
        return QStringLiteral("delete");
    case ScreeningAction::downloadWhenAvailable:
        return QStringLiteral("downloadWhenAvailable");
    case ScreeningAction::repair:
        return QStringLiteral("repair");
    }
    // Every enumerator returns above, so this is reached only with a value outside the enum.
    Q_UNREACHABLE();
}

std::optional<ScreeningAction> actionFromName(const QString &name)
{
    // A linear search over all nine actions; an unknown name gives nullopt. A new action must be
    // listed here as well as in actionName.
    for (const auto action :
        {ScreeningAction::download, ScreeningAction::play, ScreeningAction::pause, ScreeningAction::resume,
            ScreeningAction::cancel, ScreeningAction::retry, ScreeningAction::deleteDownload,
            ScreeningAction::downloadWhenAvailable, ScreeningAction::repair}) {
        if (actionName(action) == name)
            return action;
    }
    return std::nullopt;
}

namespace {

bool licenseEnded(const DownloadRecord &record, const QDateTime &now)
{
    // The end must be strictly earlier than now, and a record with no rentalEnd never ends.
    return record.rentalEnd && *record.rentalEnd < now;
}

// Shared by the no-record, failed and expired cases, none of which add buttons.
CardStatus windowEndedStatus()
{
    return {QStringLiteral("Viewing window ended"), QStringLiteral("clock"), Tint::waiting};
}

} // namespace

QVariantMap buttonMap(const CardButton &button)
{
    return {{QStringLiteral("title"), button.title}, {QStringLiteral("glyph"), Symbols::glyph(button.icon)},
        {QStringLiteral("action"), actionName(button.action)},
        {QStringLiteral("isSecondary"), button.isSecondary}, {QStringLiteral("isDefault"), button.isDefault}};
}

bool viewingWindowEnded(const OfflineEventItem &event, const QDateTime &now)
{
    // The demo is checked first, so its licenseEnd is never consulted. An event with no end at all
    // also counts as not ended.
    if (event.isDemo())
        return false;
    const auto end = event.licenseEnd(now);
    return end && *end < now;
}

ScreeningCardState screeningCardState(const CardInputs &inputs, const QDateTime &now)
{
    const OfflineEventItem &event = inputs.event;
    ScreeningCardState state;
    // An empty event title falls back to the film's title.
    state.title = event.title.isEmpty() ? event.filmTitle : event.title;
    state.isDemo = event.isDemo();

    if (event.start) {
        state.scheduleText = event.venueTime(*event.start, DateStyle::weekdayMonthDayTime());
        // The countdown shows only while the start lies ahead; the demo hint appears only when
        // there is no start at all.
        state.showsCountdown = *event.start > now;
    } else if (event.isDemo()) {
        state.demoHint = QStringLiteral("Try a download and playback before your screening");
    }

    const auto opens = event.downloadOpens(now);
    const bool hasMedia = event.hlsURL.has_value();
    const auto waiting = Tint::waiting;
    // Once the window has ended a download could only fetch a film that is expired on arrival.
    const bool windowEnded = viewingWindowEnded(event, now);

    if (!inputs.record) {
        // With no record, the order of checks picks the status: an ended window wins over
        // everything, then a window not yet open, then a film still being found (only without
        // media), then media ready to download, and otherwise "not available".
        if (windowEnded) {
            state.status = windowEndedStatus();
            return state;
        }
        if (opens) {
            state.status = CardStatus {QStringLiteral("Available to download from ")
                    + event.venueTime(*opens, DateStyle::shortWeekdayMonthDayTime()),
                QStringLiteral("clock"), waiting};
        } else if (!hasMedia && inputs.isFindingFilm) {
            state.status = CardStatus {
                QStringLiteral("Getting the film ready\u2026"), QStringLiteral("hourglass"), waiting};
        } else if (hasMedia) {
            state.status = CardStatus {CardTexts::notDownloadedLabel(event.start, now),
                QStringLiteral("arrow.down.circle"), Tint::orange};
        } else {
            state.status = CardStatus {
                QStringLiteral("Film not available for download yet"), QStringLiteral("clock"), waiting};
        }
        // Before the window opens the download can be asked for now and is held until then.
        state.showsDownloadButton = hasMedia;
        // With a future opening and media, the button asks for downloadWhenAvailable; without
        // media the button stays hidden either way.
        if (opens)
            state.downloadAction = ScreeningAction::downloadWhenAvailable;
        return state;
    }

    const DownloadRecord &record = *inputs.record;
    switch (record.state) {
    case DownloadRecord::State::Downloading:
        // A paused held download falls through to the progress row, so Resume stays on offer.
        if (record.notBefore && *record.notBefore > now && !inputs.isPaused) {
            // Held by the download service until the window opens; written in the viewer's own
            // time, since it is this computer that starts it.
            state.status = CardStatus {QStringLiteral("Will download on ")
                    + DateStyle::shortWeekdayMonthDayTime().format(*record.notBefore),
                QStringLiteral("clock"), waiting};
            // Here true is isSecondary, so the lone Cancel is drawn as a secondary button.
            state.buttons = {CardButton {QStringLiteral("Cancel"), {}, ScreeningAction::cancel, true}};
            state.menuItem = CardButton {QStringLiteral("Cancel Download"), {}, ScreeningAction::cancel};
            break;
        }
        state.showsProgress = true;
        state.progress = inputs.progress;
        state.progressText = CardTexts::progressText(inputs.progress, inputs.isPaused);
        // While it waits, the speed and time left mean nothing; the second line says why.
        if (!inputs.isPaused && inputs.waitingText.isEmpty() && !inputs.transferText.isEmpty())
            state.progressText += QStringLiteral(" \u00B7 ") + inputs.transferText;
        // While paused, the detail line stays empty even when waitingText is set.
        if (!inputs.isPaused)
            state.detailText = inputs.waitingText;
        // The first button switches with isPaused, and both buttons are secondary.
        state.buttons
            = {inputs.isPaused ? CardButton {QStringLiteral("Resume"), {}, ScreeningAction::resume, true}
                               : CardButton {QStringLiteral("Pause"), {}, ScreeningAction::pause, true},
                CardButton {QStringLiteral("Cancel"), {}, ScreeningAction::cancel, true}};
        state.menuItem = CardButton {QStringLiteral("Cancel Download"), {}, ScreeningAction::cancel};
        break;
    case DownloadRecord::State::Failed:
        // A failed download whose window has ended offers no retry, only the menu's delete.
        if (windowEnded) {
            state.status = windowEndedStatus();
        } else {
            state.status = CardStatus {
                QStringLiteral("Download failed"), QStringLiteral("xmark.circle.fill"), Tint::red};
            state.buttons = {CardButton {
                QStringLiteral("Retry"), QStringLiteral("arrow.clockwise"), ScreeningAction::retry}};
        }
        state.menuItem = CardButton {QStringLiteral("Delete Download"), {}, ScreeningAction::deleteDownload};
        break;
    case DownloadRecord::State::Downloaded:
        // The license is checked before damage, so an expired download offers Download Again even
        // if it is also damaged. When both the license and the window have ended, it shows the
        // window status with no button.
        if (licenseEnded(record, now) && windowEnded) {
            state.status = windowEndedStatus();
        } else if (licenseEnded(record, now)) {
            state.status = CardStatus {QStringLiteral("Offline license expired"),
                QStringLiteral("exclamationmark.circle.fill"), Tint::orange};
            state.buttons = {CardButton {
                QStringLiteral("Download Again"), QStringLiteral("arrow.clockwise"), ScreeningAction::retry}};
        } else if (record.isDamaged()) {
            // Playing it found files that are not what was downloaded: only fetching those again
            // makes it whole, and the card says so rather than offer a film that breaks off.
            state.status = CardStatus {QStringLiteral("Damaged \u2014 Repair"),
                QStringLiteral("exclamationmark.triangle.fill"), Tint::orange};
            // Repair and Play are the card's default buttons (false, true: not secondary,
            // default).
            state.buttons = {CardButton {
                QStringLiteral("Repair"), QStringLiteral("wrench"), ScreeningAction::repair, false, true}};
        } else {
            QString text = QStringLiteral("Ready to screen offline");
            // The rental end is shown in the venue's time, like the schedule line.
            if (record.rentalEnd)
                text += QStringLiteral(" \u00B7 until ")
                    + event.venueTime(*record.rentalEnd, DateStyle::monthDayTime());
            state.status = CardStatus {text, QStringLiteral("checkmark.circle.fill"), Tint::green};
            state.buttons = {CardButton {
                QStringLiteral("Play"), QStringLiteral("play.fill"), ScreeningAction::play, false, true}};
        }
        state.menuItem = CardButton {QStringLiteral("Delete Download"), {}, ScreeningAction::deleteDownload};
        break;
    }
    return state;
}

// With no listed screening there are no window checks, and times use the viewer's own format. A
// paused download still reads "Downloading" with its percent.
OtherDownloadState otherDownloadState(const DownloadRecord &record, double progress, const QDateTime &now)
{
    OtherDownloadState state;
    state.title = record.title;
    switch (record.state) {
    case DownloadRecord::State::Downloading:
        if (record.notBefore && *record.notBefore > now)
            state.subtitle = QStringLiteral("Will download on ")
                + DateStyle::shortWeekdayMonthDayTime().format(*record.notBefore);
        else
            state.subtitle
                = QStringLiteral("Downloading ") + QString::number(CardTexts::percent(progress)) + u'%';
        break;
    case DownloadRecord::State::Failed:
        state.subtitle = QStringLiteral("Download failed");
        break;
    case DownloadRecord::State::Downloaded:
        if (licenseEnded(record, now))
            state.subtitle = QStringLiteral("Offline license expired");
        else if (record.isDamaged())
            state.subtitle = QStringLiteral("Damaged");
        else if (record.rentalEnd)
            state.subtitle = QStringLiteral("Until ") + DateStyle::monthDayTime().format(*record.rentalEnd);
        else
            state.subtitle = QStringLiteral("Downloaded");
        break;
    }
    // Cancel while downloading, Delete otherwise; neither button is secondary.
    state.button = record.state == DownloadRecord::State::Downloading
        ? CardButton {QStringLiteral("Cancel"), {}, ScreeningAction::cancel}
        : CardButton {QStringLiteral("Delete"), {}, ScreeningAction::deleteDownload};
    return state;
}

} // namespace orvane
