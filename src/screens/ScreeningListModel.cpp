/*
 * Two flat list models hand precomputed card states to QML: ScreeningListModel for listed
 * screenings keyed by id, and OtherDownloadListModel for leftover downloads keyed by rentalId.
 * setRows on either model goes through applyRows. applyRows resets the model when the keys change
 * and otherwise emits dataChanged only for rows that differ, so a progress tick repaints one card
 * instead of rebuilding the list. data() maps each role to a field of the row or its state.
 */
#include "ScreeningListModel.h"

#include "Symbols.h"

#include <functional>

namespace orvane {

namespace {

// Changes rows in place while the keys stay, else resets: a list replaced by a refresh is rare,
// a download's progress is not.
template<typename Model, typename Row, typename Key>
void applyRows(Model &model, QList<Row> &current, const QList<Row> &rows, Key key,
    const std::function<void()> &begin, const std::function<void()> &end)
{
    // Keys must match position by position. For example, [a, b] replaced by [b, a] resets the
    // model, while [a, b] with only b's progress changed emits one dataChanged for row 1.
    bool sameKeys = current.size() == rows.size();
    for (qsizetype i = 0; sameKeys && i < rows.size(); ++i)
        sameKeys = key(current.at(i)) == key(rows.at(i));
    if (!sameKeys) {
        // begin and end arrive as callbacks because beginResetModel and endResetModel are
        // protected and callable only from within the model. The new rows must be assigned between
        // the two calls.
        begin();
        current = rows;
        end();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Rows that are equal by operator== emit nothing. dataChanged names no roles, so views
        // refetch every role of a changed row.
        if (current.at(i) == rows.at(i))
            continue;
        current[i] = rows.at(i);
        const QModelIndex changed = model.index(int(i));
        Q_EMIT model.dataChanged(changed, changed);
    }
}

} // namespace

int ScreeningListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ScreeningListModel::data(const QModelIndex &index, int role) const
{
    // Rows past the end give an invalid QVariant.
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ScreeningRow &row = m_rows.at(index.row());
    const ScreeningCardState &state = row.state;
    switch (Role(role)) {
    case IdRole:
        return row.id;
    case TitleRole:
        return state.title;
    case IsDemoRole:
        return state.isDemo;
    case ScheduleTextRole:
        return state.scheduleText;
    case StartRole:
        return row.start;
    case ShowsCountdownRole:
        return state.showsCountdown;
    case DemoHintRole:
        return state.demoHint;
    case StatusTextRole:
        // With no status, the text and glyph are empty and the tint falls back to white.
        return state.status ? state.status->text : QString();
    case StatusGlyphRole:
        return state.status ? Symbols::glyph(state.status->icon) : QString();
    case StatusTintRole:
        return state.status ? state.status->tint : QColor(Qt::white);
    case ShowsProgressRole:
        return state.showsProgress;
    case ProgressRole:
        return state.progress;
    case ProgressTextRole:
        return state.progressText;
    case DetailTextRole:
        return state.detailText;
    case ShowsDownloadButtonRole:
        return state.showsDownloadButton;
    case ButtonsRole: {
        // The buttons are rebuilt into variant maps on each read.
        QVariantList buttons;
        for (const CardButton &button : state.buttons)
            buttons << buttonMap(button);
        return buttons;
    }
    case MenuItemRole:
        return state.menuItem ? buttonMap(*state.menuItem) : QVariantMap();
    case BannerURLRole:
        return row.bannerURL;
    case QualityItemsRole:
        return row.qualityItems;
    case SelectedQualityRole:
        return row.selectedQuality;
    case DownloadTitleRole:
        return row.downloadTitle;
    case DownloadActionRole:
        return actionName(state.downloadAction);
    }
    // Roles outside the enum fall through to an invalid QVariant.
    return {};
}

QHash<int, QByteArray> ScreeningListModel::roleNames() const
{
    // These names are the properties a delegate reads; note that IdRole is exposed as
    // "screeningId".
    return {{IdRole, "screeningId"}, {TitleRole, "title"}, {IsDemoRole, "isDemo"},
        {ScheduleTextRole, "scheduleText"}, {StartRole, "start"}, {ShowsCountdownRole, "showsCountdown"},
        {DemoHintRole, "demoHint"}, {StatusTextRole, "statusText"}, {StatusGlyphRole, "statusGlyph"},
        {StatusTintRole, "statusTint"}, {ShowsProgressRole, "showsProgress"}, {ProgressRole, "progress"},
        {ProgressTextRole, "progressText"}, {DetailTextRole, "detailText"},
        {ShowsDownloadButtonRole, "showsDownloadButton"}, {ButtonsRole, "buttons"},
        {MenuItemRole, "menuItem"}, {BannerURLRole, "bannerURL"}, {QualityItemsRole, "qualityItems"},
        {SelectedQualityRole, "selectedQuality"}, {DownloadTitleRole, "downloadTitle"},
        {DownloadActionRole, "downloadAction"}};
}

// A linear search that returns the first row with the id, or -1 when no row has it.
int ScreeningListModel::indexOf(const QString &id) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).id == id)
            return int(i);
    }
    return -1;
}

void ScreeningListModel::setRows(const QList<ScreeningRow> &rows)
{
    applyRows(
        *this, m_rows, rows, [](const ScreeningRow &row) { return row.id; }, [this] { beginResetModel(); },
        [this] {
            endResetModel();
            // countChanged is emitted only after a reset, because the in-place path keeps the same
            // keys and therefore the same size.
            Q_EMIT countChanged();
        });
}

int OtherDownloadListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant OtherDownloadListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const OtherDownloadRow &row = m_rows.at(index.row());
    switch (Role(role)) {
    case RentalIdRole:
        return row.rentalId;
    case TitleRole:
        return row.state.title;
    case SubtitleRole:
        return row.state.subtitle;
    case ButtonTitleRole:
        return row.state.button.title;
    case ButtonActionRole:
        return actionName(row.state.button.action);
    }
    return {};
}

QHash<int, QByteArray> OtherDownloadListModel::roleNames() const
{
    return {{RentalIdRole, "rentalId"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"},
        {ButtonTitleRole, "buttonTitle"}, {ButtonActionRole, "buttonAction"}};
}

void OtherDownloadListModel::setRows(const QList<OtherDownloadRow> &rows)
{
    applyRows(
        *this, m_rows, rows, [](const OtherDownloadRow &row) { return row.rentalId; },
        [this] { beginResetModel(); },
        [this] {
            endResetModel();
            Q_EMIT countChanged();
        });
}

} // namespace orvane
