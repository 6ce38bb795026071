/*
 * Tests the text and state helpers behind the screening cards. CardTexts turns durations, progress
 * fractions, qualities and free space into labels. screeningCardState takes a CardInputs made of
 * an event, an optional download record, progress, a pause flag, a finding flag and a transfer
 * line, and returns the status, icon, buttons, menu item and schedule flags the card shows.
 * otherDownloadState does the same for a bare download record, TransferTexts builds the speed and
 * time-left line, and TransferRate smooths byte samples into a rate and a remaining time.
 */
#include "CardTexts.h"
#include "DateStyle.h"
#include "ScreeningCardModel.h"
#include "Symbols.h"
#include "TransferRate.h"

#include <limits>

#include <QTest>

using namespace orvane;

class TestCardTexts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void countdown_data();
    void countdown();
    void notDownloaded_data();
    void notDownloaded();
    void progress();
    void downloadTitle();
    void cardState_data();
    void cardState();
    void otherDownloadSubtitle_data();
    void otherDownloadSubtitle();
    void transferTexts_data();
    void transferTexts();
    void rateIsSmoothedOverTenSeconds();
    void downloadLineTellsTime();
    void qualityPreflight();
};

namespace {

// The card rows give start, rental end and hold times as offsets in hours from this moment.
const QDateTime cardNow(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
// Marks an absent hour offset; the smallest int cannot be confused with any offset used in the
// rows.
constexpr int none = std::numeric_limits<int>::min();
// Row codes for the download record: noRecord leaves CardInputs without a record, and damaged
// becomes a Downloaded record that lists a damaged file.
enum Record { noRecord = -1, downloading, downloaded, failed, damaged };

// Builds a row's event: the demo id or an ordinary one, a start startHours after cardNow unless
// startHours is none, and an HLS address only when media is set.
OfflineEventItem screening(int startHours, bool demo, bool media)
{
    OfflineEventItem event;
    event.id = demo ? "demo-film" : "evt-1";
    event.title = "Night Harbour";
    event.filmTitle = "Night Harbour";
    if (startHours != none)
        event.start = cardNow.addSecs(startHours * 3600LL);
    if (media)
        event.hlsURL = QUrl("http://127.0.0.1:1/media/a/hls/master.m3u8");
    return event;
}

} // namespace

void TestCardTexts::countdown_data()
{
    // Under an hour the countdown is minutes:seconds with the seconds padded, from an hour on it
    // is hours and minutes, and from a day on it is days and hours; smaller units are cut off, so
    // 2 days, 5 h and 59 min reads 2d 5h.
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::addRow("59 s") << qint64(59'000) << "0:59";
    QTest::addRow("125 s") << qint64(125'000) << "2:05";
    QTest::addRow("fraction truncated") << qint64(59'999) << "0:59";
    QTest::addRow("just short of an hour") << qint64(3'599'000) << "59:59";
    QTest::addRow("one hour") << qint64(3'600'000) << "1h 0m";
    QTest::addRow("5h 12m") << qint64((5 * 3600 + 12 * 60 + 30) * 1000LL) << "5h 12m";
    QTest::addRow("one day") << qint64(86'400'000) << "1d 0h";
    QTest::addRow("2d 5h") << qint64((2 * 86400 + 5 * 3600 + 59 * 60) * 1000LL) << "2d 5h";
}

void TestCardTexts::countdown()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    // A fixed UTC base, so only the offset decides the text.
    const QDateTime from = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    QCOMPARE(CardTexts::countdown(from.addMSecs(ms), from), text);
}

void TestCardTexts::notDownloaded_data()
{
    QTest::addColumn<int>("hoursAhead"); // 0: no start
    QTest::addColumn<QString>("text");
    // From noon, 60 h ahead lands two calendar days later and reads "in 2 days", while 40 h ahead
    // lands the next day and reads "soon".
    QTest::addRow("60 h ahead") << 60 << "Not downloaded \u2014 event in 2 days";
    QTest::addRow("40 h ahead") << 40 << "Not downloaded \u2014 event is soon";
    QTest::addRow("past") << -1 << "Not downloaded";
    QTest::addRow("no start") << 0 << "Not downloaded";
}

void TestCardTexts::notDownloaded()
{
    QFETCH(int, hoursAhead);
    QFETCH(QString, text);
    // Noon local time, so the hour counts map to whole calendar days whatever the zone.
    const QDateTime now(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
    std::optional<QDateTime> start;
    if (hoursAhead != 0)
        start = now.addSecs(hoursAhead * 3600LL);
    QCOMPARE(CardTexts::notDownloadedLabel(start, now), text);
}

void TestCardTexts::progress()
{
    // 0.429 shows 42 and 0.999 shows 99: the percentage is truncated, not rounded, as
    // percent(0.379) = 37 confirms.
    QCOMPARE(CardTexts::progressText(0.429, true), QStringLiteral("Paused \u2014 42%"));
    QCOMPARE(CardTexts::progressText(0.999, false), QStringLiteral("Downloading 99%"));
    QCOMPARE(CardTexts::progressText(0, false), QStringLiteral("Downloading 0%"));
    QCOMPARE(CardTexts::percent(0.379), 37);
}

void TestCardTexts::downloadTitle()
{
    // The first value is the height used in the title (1080p) and the last is the size in bytes,
    // shown as 2.5 GB in the menu entry; sd has no size.
    const DownloadQuality hd {1080, 6e6, 2'500'000'000};
    const DownloadQuality sd {720, 3e6, {}};
    // The quality is named only when there is more than one to choose from and one of them is
    // chosen; a single quality, no qualities or no choice all give plain "Download".
    QCOMPARE(CardTexts::downloadTitle({hd, sd}, sd), QStringLiteral("Download 720p"));
    QCOMPARE(CardTexts::downloadTitle({hd, sd}, std::nullopt), QStringLiteral("Download"));
    QCOMPARE(CardTexts::downloadTitle({hd}, hd), QStringLiteral("Download"));
    QCOMPARE(CardTexts::downloadTitle({}, hd), QStringLiteral("Download"));
}

void TestCardTexts::cardState_data()
{
    QTest::addColumn<int>("startHours"); // none: no start
    QTest::addColumn<bool>("demo");
    QTest::addColumn<bool>("media");
    QTest::addColumn<bool>("finding");
    QTest::addColumn<int>("record");
    QTest::addColumn<int>("rentalEndHours"); // none: no rentalEnd
    QTest::addColumn<double>("progress");
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QString>("status"); // the status text, or the progress text while downloading
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("buttons"); // titles, "+" for the split button ("+later": when available)
    QTest::addColumn<QString>("menu");
    QTest::addColumn<int>("notBeforeHours"); // a held download's start; none: not held

    // Status texts are matched by their start, so rows whose text goes on to a date or time give
    // only the fixed part.
    const QString ahead = "Available to download from ";
    // Before the window opens the download can be asked for already, and is held until then.
    QTest::addRow("80 h ahead") << 80 << false << true << false << int(noRecord) << none << 0.0 << false
                                << ahead << "clock"
                                << "+later"
                                << "" << none;
    QTest::addRow("60 h ahead") << 60 << false << true << false << int(noRecord) << none << 0.0 << false
                                << "Not downloaded \u2014 event in 2 days"
                                << "arrow.down.circle"
                                << "+"
                                << "" << none;
    QTest::addRow("40 h ahead") << 40 << false << true << false << int(noRecord) << none << 0.0 << false
                                << "Not downloaded \u2014 event is soon"
                                << "arrow.down.circle"
                                << "+"
                                << "" << none;
    // While the film is still being found there is no media, so the card shows an hourglass and no
    // buttons.
    QTest::addRow("finding the film") << 40 << false << false << true << int(noRecord) << none << 0.0 << false
                                      << "Getting the film ready\u2026"
                                      << "hourglass"
                                      << ""
                                      << "" << none;
    QTest::addRow("no film") << 40 << false << false << false << int(noRecord) << none << 0.0 << false
                             << "Film not available for download yet"
                             << "clock"
                             << ""
                             << "" << none;
    QTest::addRow("started, window open")
        << -2 << false << true << false << int(noRecord) << none << 0.0 << false << "Not downloaded"
        << "arrow.down.circle"
        << "+"
        << "" << none;
    // In these rows a rental ends 24 h after the start (40 and 64, 80 and 104), and -25 h places
    // the start just past that, while -2 h still allows a download.
    QTest::addRow("viewing window ended")
        << -25 << false << true << false << int(noRecord) << none << 0.0 << false << "Viewing window ended"
        << "clock"
        << ""
        << "" << none;
    // A demo with no start can still be downloaded, and it is the one case with a demo hint.
    QTest::addRow("demo without start")
        << none << true << true << false << int(noRecord) << none << 0.0 << false << "Not downloaded"
        << "arrow.down.circle"
        << "+"
        << "" << none;
    QTest::addRow("downloading") << 40 << false << true << false << int(downloading) << none << 0.429 << false
                                 << "Downloading 42%"
                                 << ""
                                 << "Pause,Cancel"
                                 << "Cancel Download" << none;
    // Paused progress truncates in the same way, and Resume takes the place of Pause.
    QTest::addRow("paused at 42.9 %")
        << 40 << false << true << false << int(downloading) << none << 0.429 << true << "Paused \u2014 42%"
        << ""
        << "Resume,Cancel"
        << "Cancel Download" << none;
    QTest::addRow("failed") << 40 << false << true << false << int(failed) << 64 << 0.0 << false
                            << "Download failed"
                            << "xmark.circle.fill"
                            << "Retry"
                            << "Delete Download" << none;
    // Once the viewing window has ended, a failed download offers no Retry, but the menu still
    // lets the user delete it.
    QTest::addRow("failed, window ended")
        << -25 << false << true << false << int(failed) << -1 << 0.0 << false << "Viewing window ended"
        << "clock"
        << ""
        << "Delete Download" << none;
    QTest::addRow("ready with rentalEnd") << 40 << false << true << false << int(downloaded) << 64 << 0.0
                                          << false << "Ready to screen offline \u00B7 until "
                                          << "checkmark.circle.fill"
                                          << "Play"
                                          << "Delete Download" << none;
    QTest::addRow("ready without rentalEnd") << 40 << false << true << false << int(downloaded) << none << 0.0
                                             << false << "Ready to screen offline"
                                             << "checkmark.circle.fill"
                                             << "Play"
                                             << "Delete Download" << none;
    QTest::addRow("damaged") << 40 << false << true << false << int(damaged) << 64 << 0.0 << false
                             << "Damaged \u2014 Repair"
                             << "exclamationmark.triangle.fill"
                             << "Repair"
                             << "Delete Download" << none;
    // A damaged record whose rental ended an hour ago shows the expired license and Download Again
    // instead of Repair.
    QTest::addRow("damaged, license expired")
        << none << true << true << false << int(damaged) << -1 << 0.0 << false << "Offline license expired"
        << "exclamationmark.circle.fill"
        << "Download Again"
        << "Delete Download" << none;
    QTest::addRow("license expired, window open (demo)")
        << none << true << true << false << int(downloaded) << -1 << 0.0 << false << "Offline license expired"
        << "exclamationmark.circle.fill"
        << "Download Again"
        << "Delete Download" << none;
    // After the window has ended, an expired license gives way to "Viewing window ended" and no
    // button.
    QTest::addRow("license expired, window ended")
        << -25 << false << true << false << int(downloaded) << -1 << 0.0 << false << "Viewing window ended"
        << "clock"
        << ""
        << "Delete Download" << none;
    QTest::addRow("80 h ahead, no film")
        << 80 << false << false << false << int(noRecord) << none << 0.0 << false << ahead << "clock"
        << ""
        << "" << none;
    // Both held rows put notBefore 72 h before the start (80 and 8, 70 and -2); while it is still
    // ahead the card says when the download will start and offers only Cancel.
    QTest::addRow("held until the window opens")
        << 80 << false << true << false << int(downloading) << 104 << 0.0 << false << "Will download on "
        << "clock"
        << "Cancel"
        << "Cancel Download" << 8;
    // notBefore is two hours past, so the hold has ended and the card shows ordinary progress at
    // 0%.
    QTest::addRow("held, its time come")
        << 70 << false << true << false << int(downloading) << 94 << 0.0 << false << "Downloading 0%"
        << ""
        << "Pause,Cancel"
        << "Cancel Download" << -2;
}

void TestCardTexts::cardState()
{
    QFETCH(int, startHours);
    QFETCH(bool, demo);
    QFETCH(bool, media);
    QFETCH(bool, finding);
    QFETCH(int, record);
    QFETCH(int, rentalEndHours);
    QFETCH(double, progress);
    QFETCH(bool, paused);
    QFETCH(QString, status);
    QFETCH(QString, icon);
    QFETCH(QString, buttons);
    QFETCH(QString, menu);
    QFETCH(int, notBeforeHours);

    // The record starts empty and the braces leave the transfer line at its default; a record is
    // added below only for rows that have one.
    CardInputs inputs {screening(startHours, demo, media), std::nullopt, progress, paused, finding};
    if (record != noRecord) {
        DownloadRecord made;
        made.rentalId = inputs.event.id;
        made.title = inputs.event.filmTitle;
        // Downloaded and damaged both make a Downloaded record, and only the damagedFiles list
        // tells them apart.
        made.state = record == downloading              ? DownloadRecord::State::Downloading
            : record == downloaded || record == damaged ? DownloadRecord::State::Downloaded
                                                        : DownloadRecord::State::Failed;
        if (record == damaged)
            made.damagedFiles = QStringList {"video/00003.ts"};
        if (rentalEndHours != none)
            made.rentalEnd = cardNow.addSecs(rentalEndHours * 3600LL);
        if (notBeforeHours != none)
            made.notBefore = cardNow.addSecs(notBeforeHours * 3600LL);
        inputs.record = made;
    }
    const ScreeningCardState state = screeningCardState(inputs, cardNow);

    // While downloading or paused the card shows progress in place of a status, so the expected
    // text is compared with progressText.
    if (status.startsWith("Downloading") || status.startsWith("Paused")) {
        QVERIFY(state.showsProgress);
        QVERIFY(!state.status);
        QCOMPARE(state.progressText, status);
    } else {
        QVERIFY(state.status);
        // The comparison uses startsWith because some expected texts stop before a date or time
        // that follows.
        QVERIFY2(state.status->text.startsWith(status), qPrintable(state.status->text));
        QCOMPARE(state.status->icon, icon);
        // Clock and hourglass icons carry the waiting tint and exclamation icons carry orange; the
        // tints of other icons are not checked.
        if (icon == "clock" || icon == "hourglass")
            QCOMPARE(state.status->tint, Tint::waiting);
        if (icon.startsWith("exclamationmark"))
            QCOMPARE(state.status->tint, Tint::orange);
    }
    QStringList titles;
    // The split download button is written as "+" or "+later" in front of the ordinary button
    // titles, so one string describes the whole row of buttons.
    if (state.showsDownloadButton)
        titles << (state.downloadAction == ScreeningAction::downloadWhenAvailable ? "+later" : "+");
    for (const CardButton &button : state.buttons)
        titles << button.title;
    QCOMPARE(titles.join(','), buttons);
    QCOMPARE(state.menuItem ? state.menuItem->title : QString(), menu);
    // The schedule: the start with a countdown while it is ahead, the demo's invitation without.
    QCOMPARE(state.showsCountdown, startHours != none && startHours > 0);
    QCOMPARE(state.demoHint.isEmpty(), !(demo && startHours == none));
}

void TestCardTexts::otherDownloadSubtitle_data()
{
    QTest::addColumn<int>("record");
    QTest::addColumn<int>("rentalEndHours");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QString>("button");
    QTest::addRow("downloading") << int(downloading) << none << "Downloading 42%"
                                 << "Cancel";
    QTest::addRow("failed") << int(failed) << none << "Download failed"
                            << "Delete";
    QTest::addRow("license expired") << int(downloaded) << -1 << "Offline license expired"
                                     << "Delete";
    QTest::addRow("until") << int(downloaded) << 30 << "Until "
                           << "Delete";
    QTest::addRow("no rentalEnd") << int(downloaded) << none << "Downloaded"
                                  << "Delete";
}

void TestCardTexts::otherDownloadSubtitle()
{
    QFETCH(int, record);
    QFETCH(int, rentalEndHours);
    QFETCH(QString, subtitle);
    QFETCH(QString, button);
    DownloadRecord made;
    made.rentalId = "evt-gone";
    made.title = "Gone";
    made.state = record == downloading ? DownloadRecord::State::Downloading
        : record == downloaded         ? DownloadRecord::State::Downloaded
                                       : DownloadRecord::State::Failed;
    if (rentalEndHours != none)
        made.rentalEnd = cardNow.addSecs(rentalEndHours * 3600LL);
    // Every row passes progress 0.429, and only the downloading row shows it, as 42%.
    const OtherDownloadState state = otherDownloadState(made, 0.429, cardNow);
    QVERIFY2(state.subtitle.startsWith(subtitle), qPrintable(state.subtitle));
    QCOMPARE(state.button.title, button);
}

void TestCardTexts::transferTexts_data()
{
    QTest::addColumn<double>("bytesPerSecond"); // negative: unknown
    QTest::addColumn<double>("secondsLeft"); // negative: unknown
    QTest::addColumn<QString>("line");
    // Rates use decimal units: 3.2e6 B/s is 3.2 MB/s and 850e3 B/s is 850 KB/s; 45 s left reads
    // "less than a minute".
    QTest::addRow("3.2 MB/s, 4 min") << 3.2e6 << 240.0 << "3.2 MB/s \u00B7 about 4 min left";
    QTest::addRow("kilobytes") << 850e3 << 45.0 << "850 KB/s \u00B7 less than a minute left";
    // 300 B/s shows as 1 KB/s rather than 0.
    QTest::addRow("a trickle") << 300.0 << -1.0 << "1 KB/s";
    // 9.96e6 rounds to 10.0 and is then written like rates of ten and above, which have no
    // decimal: 12.4e6 shows as 12.
    QTest::addRow("just under ten") << 9.96e6 << -1.0 << "10 MB/s";
    QTest::addRow("fast") << 12.4e6 << -1.0 << "12 MB/s";
    // 90 s rounds up to 2 min, and 3,590 s rounds to an hour with no minutes shown.
    QTest::addRow("ninety seconds") << -1.0 << 90.0 << "about 2 min left";
    QTest::addRow("an hour, near enough") << -1.0 << 3590.0 << "about 1 h left";
    QTest::addRow("80 min") << -1.0 << 4800.0 << "about 1 h 20 min left";
    QTest::addRow("82 min rounds to five") << -1.0 << 4920.0 << "about 1 h 20 min left";
    // Eleven hours and about 12 minutes reads only in hours, so at this length the minutes are
    // dropped.
    QTest::addRow("eleven hours") << -1.0 << 11 * 3600.0 + 700 << "about 11 h left";
    // With neither a rate nor a time, or with a rate of zero, the line is empty.
    QTest::addRow("nothing known") << -1.0 << -1.0 << "";
    QTest::addRow("stalled") << 0.0 << -1.0 << "";
}

void TestCardTexts::transferTexts()
{
    QFETCH(double, bytesPerSecond);
    QFETCH(double, secondsLeft);
    QFETCH(QString, line);
    // A negative number in a row stands for an unknown value and is passed as nullopt.
    QCOMPARE(TransferTexts::line(bytesPerSecond < 0 ? std::nullopt : std::optional(bytesPerSecond),
                 secondsLeft < 0 ? std::nullopt : std::optional(secondsLeft)),
        line);
}

void TestCardTexts::rateIsSmoothedOverTenSeconds()
{
    TransferRate rate;
    // A single sample cannot give a rate.
    rate.add(0, 0, 0);
    QVERIFY(!rate.bytesPerSecond());
    // Ten seconds at 1 MB/s, then one second of 20 MB: the line shows the last ten seconds.
    for (int second = 1; second <= 10; ++second)
        rate.add(second, second * 1'000'000LL, second * 0.01);
    // Ten samples one second and 1,000,000 bytes apart give exactly 1e6 B/s.
    QCOMPARE(*rate.bytesPerSecond(), 1e6);
    rate.add(11, 30'000'000, 0.11);
    // The window now runs from second 1 to second 11: (30,000,000 - 1,000,000) / 10 = 2.9e6, and
    // the sample at second 0 no longer counts.
    QCOMPARE(*rate.bytesPerSecond(), 2.9e6);
    // The fraction moved 0.1 in those ten seconds: 0.89 left takes 89 s.
    QCOMPARE(qRound(*rate.secondsLeft()), 89);
    // A download that starts again from less measures afresh.
    rate.add(12, 1000, 0.0);
    // The bytes fell from 30,000,000 to 1,000, so the earlier samples are dropped and the one
    // sample left gives no rate.
    QVERIFY(!rate.bytesPerSecond());
}

void TestCardTexts::downloadLineTellsTime()
{
    DownloadRecord record;
    record.rentalId = "evt-1";
    record.state = DownloadRecord::State::Downloading;
    CardInputs inputs {
        screening(40, false, true), record, 0.41, false, false, "3.2 MB/s \u00B7 about 4 min left"};
    QCOMPARE(screeningCardState(inputs, cardNow).progressText,
        QStringLiteral("Downloading 41% \u00B7 3.2 MB/s \u00B7 about 4 min left"));
    QVERIFY(screeningCardState(inputs, cardNow).detailText.isEmpty());

    // A download that waits keeps its status line, without a speed, and says why on a second line.
    inputs.waitingText = QStringLiteral("Waiting for the network \u2014 trying again in 12 s");
    const ScreeningCardState waiting = screeningCardState(inputs, cardNow);
    // While waiting, the transfer line is dropped from progressText and the waiting text moves to
    // detailText.
    QCOMPARE(waiting.progressText, QStringLiteral("Downloading 41%"));
    QCOMPARE(waiting.detailText, inputs.waitingText);

    inputs.isPaused = true;
    // Paused progress carries neither the transfer line nor the waiting detail.
    QCOMPARE(screeningCardState(inputs, cardNow).progressText, QStringLiteral("Paused \u2014 41%"));
    QVERIFY(screeningCardState(inputs, cardNow).detailText.isEmpty());
}

void TestCardTexts::qualityPreflight()
{
    const QDateTime now(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
    // The other arguments are the free space in bytes (100 GB here, with room for 2.5 GB; 1.1 GB
    // below, without), an optional pace in bytes per second, and now.
    const DownloadQuality hd {1080, 6e6, 2'500'000'000};
    // Unknown pace: the size only.
    QCOMPARE(CardTexts::qualityMenuEntry(hd, 100'000'000'000, std::nullopt, now),
        (CardTexts::QualityMenuEntry {"1080p \u00B7 2.5 GB", true}));
    // 2.5 GB at 1.25 MB/s takes 2000 s: ready at 12:33:20, written as the locale writes a time.
    const auto ready = CardTexts::qualityMenuEntry(hd, 100'000'000'000, 1.25e6, now);
    QVERIFY(ready.enabled);
    QCOMPARE(
        ready.title, "1080p \u00B7 2.5 GB \u00B7 ready by " + DateStyle {"jmm"}.format(now.addSecs(2000)));
    // At 20,000 B/s the same 2.5 GB takes 125,000 s, about 34.7 hours, which ends at 22:43 on the
    // next day, so the weekday is added.
    QVERIFY2(ready.title.contains("12:33"), qPrintable(ready.title));
    // Another day: with the weekday (June 10, 2026 is a Wednesday).
    QVERIFY(CardTexts::qualityMenuEntry(hd, 100'000'000'000, 20'000.0, now).title.contains("Thu"));
    // It does not fit: disabled, with the free space.
    QCOMPARE(CardTexts::qualityMenuEntry(hd, 1'100'000'000, 1.25e6, now),
        (CardTexts::QualityMenuEntry {"1080p \u00B7 2.5 GB \u00B7 won't fit \u2014 1.1 GB free", false}));
}

QTEST_GUILESS_MAIN(TestCardTexts)
#include "tst_cardtexts.moc"
