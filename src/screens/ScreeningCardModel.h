#pragma once

#include "DownloadRecord.h"
#include "OfflineEventItem.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace orvane {

// What a viewer can ask of a screening's card.
// downloadWhenAvailable: before the download window opens, a download the service holds until then.
// repair: fetch again the files of a downloaded film that playing found damaged.
enum class ScreeningAction {
    download,
    play,
    pause,
    resume,
    cancel,
    retry,
    deleteDownload,
    downloadWhenAvailable,
    repair
};
QString actionName(ScreeningAction action);
std::optional<ScreeningAction> actionFromName(const QString &name);

// A one-line status: a label with a symbol and a tint.
struct CardStatus
{
    QString text;
    QString icon;
    QColor tint;
    bool operator==(const CardStatus &) const = default;
};

struct CardButton
{
    QString title;
    QString icon; // empty: no symbol
    ScreeningAction action;
    bool isSecondary = false;
    bool isDefault = false;
    bool operator==(const CardButton &) const = default;
};
// The button as the card's QML reads it: title, glyph, action, isSecondary, isDefault.
QVariantMap buttonMap(const CardButton &button);

// Everything a screening card shows, for its inputs at one moment.
struct ScreeningCardState
{
    QString title;
    bool isDemo = false;
    // The schedule line: the start in the venue's time, and whether a countdown follows it.
    QString scheduleText;
    bool showsCountdown = false;
    // Without a start, the demo's invitation.
    QString demoHint;

    // Either a status, or the progress row while downloading.
    std::optional<CardStatus> status;
    bool showsProgress = false;
    double progress = 0;
    QString progressText;

    bool showsDownloadButton = false;
    // What the split button's main part asks for: download, or downloadWhenAvailable while the
    // window has not opened.
    ScreeningAction downloadAction = ScreeningAction::download;
    QList<CardButton> buttons;
    // The context menu's one entry, if any.
    std::optional<CardButton> menuItem;

    // A second line under the status or progress (why a download waits).
    QString detailText;

    bool operator==(const ScreeningCardState &) const = default;
};

struct CardInputs
{
    OfflineEventItem event;
    std::optional<DownloadRecord> record;
    double progress = 0;
    bool isPaused = false;
    bool isFindingFilm = false;
    // "3.2 MB/s · about 4 min left" while the download moves; empty otherwise.
    QString transferText;
    // Why a running download waits, and until when ("Waiting for the network — trying again in
    // 12 s"); empty while it moves.
    QString waitingText;

    bool operator==(const CardInputs &) const = default;
};

// The screening's viewing window is over: nothing can be downloaded for it any more. The demo's
// window never ends.
bool viewingWindowEnded(const OfflineEventItem &event, const QDateTime &now);

ScreeningCardState screeningCardState(const CardInputs &inputs, const QDateTime &now);

// A download whose screening is no longer listed.
struct OtherDownloadState
{
    QString title;
    QString subtitle;
    CardButton button;
    bool operator==(const OtherDownloadState &) const = default;
};

OtherDownloadState otherDownloadState(const DownloadRecord &record, double progress, const QDateTime &now);

} // namespace orvane
