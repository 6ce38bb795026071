#pragma once

#include "ScreeningCardModel.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace orvane {

// One card of the screenings list: what the card shows and what its split button offers.
struct ScreeningRow
{
    QString id;
    ScreeningCardState state;
    // Invalid without a start; the card counts down to it each second.
    QDateTime start;
    QUrl bannerURL;
    QUrl mediaURL;
    // The split button's menu: one map per quality with "title", "detail" and "enabled".
    QVariantList qualityItems;
    int selectedQuality = -1;
    QString downloadTitle = QStringLiteral("Download");

    bool operator==(const ScreeningRow &) const = default;
};

// The listed screenings, the demo last, as the list's cards read them. A change to one screening
// or its download changes that row only.
class ScreeningListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("published by ContentView")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TitleRole,
        IsDemoRole,
        ScheduleTextRole,
        StartRole,
        ShowsCountdownRole,
        DemoHintRole,
        StatusTextRole,
        StatusGlyphRole,
        StatusTintRole,
        ShowsProgressRole,
        ProgressRole,
        ProgressTextRole,
        DetailTextRole,
        ShowsDownloadButtonRole,
        ButtonsRole,
        MenuItemRole,
        BannerURLRole,
        QualityItemsRole,
        SelectedQualityRole,
        DownloadTitleRole,
        DownloadActionRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<ScreeningRow> &rows() const { return m_rows; }
    // The row of a screening, or -1.
    int indexOf(const QString &id) const;
    // Replaces the rows: rows that differ are changed in place while the ids stay the same;
    // another list of ids resets the model.
    void setRows(const QList<ScreeningRow> &rows);
    int count() const { return int(m_rows.size()); }

Q_SIGNALS:
    void countChanged();

private:
    QList<ScreeningRow> m_rows;
};

// One download whose screening is no longer listed.
struct OtherDownloadRow
{
    QString rentalId;
    OtherDownloadState state;
    bool operator==(const OtherDownloadRow &) const = default;
};

// The "Expired downloads" section's rows.
class OtherDownloadListModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("published by ContentView")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { RentalIdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, ButtonTitleRole, ButtonActionRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<OtherDownloadRow> &rows() const { return m_rows; }
    void setRows(const QList<OtherDownloadRow> &rows);
    int count() const { return int(m_rows.size()); }

Q_SIGNALS:
    void countChanged();

private:
    QList<OtherDownloadRow> m_rows;
};

} // namespace orvane
