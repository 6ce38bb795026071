/*
 * Checks the preview watermark's pure helpers and then the live object. text() takes an optional
 * screening start, an optional e-mail and a moment, and returns a watermark only while the start
 * is more than six hours away, leaving out the e-mail part when there is none. slotAt maps a
 * moment to a six-second slot counted from the 2001 reference, and spotFor maps a slot to a screen
 * position. The live watermark reads an injected clock, so the test moves time by hand, calls
 * redraw, and counts drawingChanged signals.
 */
#include "PreviewWatermark.h"

#include <QSignalSpy>
#include <QTest>

using orvane::PreviewWatermark;
using Spot = PreviewWatermark::Spot;

// What the watermark says, when it says it, and where it stands. Runs with TZ set to
// America/Los_Angeles, so dates print in a known zone.
class TestPreviewWatermark : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void text_data();
    void text();
    void slotsAndSpots_data();
    void slotsAndSpots();
    void redrawsWhenTheSlotOrTheInputsChange();
};

static const QDateTime start(QDate(2025, 3, 8), QTime(3, 30), Qt::UTC); // 7:30 pm in Los Angeles
// Slots count from this moment: the rows put slot 0 at it, slot 1 six seconds later and slot -1
// six seconds earlier.
static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);

void TestPreviewWatermark::text_data()
{
    QTest::addColumn<QDateTime>("screeningStart"); // invalid: none
    QTest::addColumn<QString>("email"); // empty: none
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<QString>("expected"); // empty: no watermark

    const QString email = QStringLiteral("viewer@example.org");
    const QString full = QStringLiteral(
        "Preview - not for distribution \u00B7 viewer@example.org \u00B7 Mar 7, 2025 at 7:30 pm");
    // The date is printed in Los Angeles time: 03:30 UTC on March 8, 2025 is 7:30 pm on March 7 in
    // PST, which is eight hours behind UTC and still in force before that year's clock change.
    QTest::addRow("7 hours ahead") << start << email << start.addSecs(-7 * 3600) << full;
    QTest::addRow("6 hours and a second ahead") << start << email << start.addSecs(-6 * 3600 - 1) << full;
    // Exactly six hours ahead already gives no watermark, so the text appears only while the start
    // is strictly more than six hours away.
    QTest::addRow("exactly 6 hours ahead") << start << email << start.addSecs(-6 * 3600) << QString();
    QTest::addRow("5 h 59 min ahead") << start << email << start.addSecs(-(5 * 3600 + 59 * 60)) << QString();
    QTest::addRow("after the start") << start << email << start.addSecs(600) << QString();
    QTest::addRow("no screening start") << QDateTime() << email << start.addDays(-3) << QString();
    QTest::addRow("no e-mail") << start << QString() << start.addDays(-2)
                               << QStringLiteral(
                                      "Preview - not for distribution \u00B7 Mar 7, 2025 at 7:30 pm");
    // 17:05 UTC on November 21 is 9:05 am in PST: the hour has no leading zero and am is written
    // in lower case.
    QTest::addRow("morning") << QDateTime(QDate(2025, 11, 21), QTime(17, 5), Qt::UTC) << QString() << start
                             << QStringLiteral(
                                    "Preview - not for distribution \u00B7 Nov 21, 2025 at 9:05 am");
}

void TestPreviewWatermark::text()
{
    QFETCH(QDateTime, screeningStart);
    QFETCH(QString, email);
    QFETCH(QDateTime, at);
    QFETCH(QString, expected);

    // An invalid date and an empty string stand for "none" in the rows, so they are turned into
    // nullopt before the call.
    const auto text
        = PreviewWatermark::text(screeningStart.isValid() ? std::optional(screeningStart) : std::nullopt,
            email.isEmpty() ? std::nullopt : std::optional(email), at);
    QCOMPARE(text.value_or(QString()), expected);
    // No watermark must come back as nullopt, never as an empty string.
    QCOMPARE(text.has_value(), !expected.isEmpty());
}

void TestPreviewWatermark::slotsAndSpots_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<qint64>("slot");
    QTest::addColumn<Spot>("spot");

    QTest::addRow("slot 0") << reference << qint64(0) << Spot::TopLeading;
    QTest::addRow("slot 0, its last moment") << reference.addMSecs(5999) << qint64(0) << Spot::TopLeading;
    QTest::addRow("slot 1") << reference.addSecs(6) << qint64(1) << Spot::Bottom;
    QTest::addRow("slot 1, later in it") << reference.addMSecs(11999) << qint64(1) << Spot::Bottom;
    QTest::addRow("slot 2") << reference.addSecs(12) << qint64(2) << Spot::Trailing;
    // One second before the reference is still slot 0, so slots round toward zero rather than
    // down.
    QTest::addRow("a second before the reference") << reference.addSecs(-1) << qint64(0) << Spot::TopLeading;
    QTest::addRow("slot -1") << reference.addSecs(-6) << qint64(-1) << Spot::TopLeading;
    // 2025-03-08 03:30 UTC is 763,097,400 s after the reference: slot 127,182,900.
    QTest::addRow("a recent slot") << start << qint64(127182900) << Spot((127182900ULL * 2654435761ULL) % 9);
}

void TestPreviewWatermark::slotsAndSpots()
{
    QFETCH(QDateTime, at);
    QFETCH(qint64, slot);
    QFETCH(Spot, spot);
    QCOMPARE(PreviewWatermark::slotAt(at), slot);
    QCOMPARE(PreviewWatermark::spotFor(slot), spot);
}

void TestPreviewWatermark::redrawsWhenTheSlotOrTheInputsChange()
{
    // Six seconds after the reference is slot 1, whose spot is Bottom according to the rows above.
    QDateTime now = reference.addSecs(6);
    PreviewWatermark watermark;
    // The clock captures now by reference, so each redraw reads the value the test set last.
    watermark.setClock([&now] { return now; });
    QSignalSpy drawings(&watermark, &PreviewWatermark::drawingChanged);

    QCOMPARE(watermark.text(), QString());
    watermark.setScreeningStart(now.addSecs(7 * 3600));
    QCOMPARE(drawings.size(), 1);
    QVERIFY(watermark.text().startsWith(QStringLiteral("Preview - not for distribution \u00B7 ")));
    // Without an e-mail there is one separator, between the notice and the date.
    QCOMPARE(watermark.text().count(QStringLiteral(" \u00B7 ")), 1);
    QCOMPARE(watermark.spot(), int(Spot::Bottom));

    watermark.setViewerEmail(QStringLiteral("viewer@example.org"));
    QCOMPARE(drawings.size(), 2);
    // Adding the e-mail emits a second signal and adds a second separator.
    QCOMPARE(watermark.text().count(QStringLiteral(" \u00B7 ")), 2);

    // A tick in the same slot changes nothing; the next slot moves the watermark.
    now = now.addMSecs(5000);
    watermark.redraw();
    QCOMPARE(drawings.size(), 2);
    now = now.addMSecs(1000);
    // now is now 12 s after the reference, the first moment of slot 2, so the position changes and
    // a third signal follows.
    watermark.redraw();
    QCOMPARE(drawings.size(), 3);
    QCOMPARE(watermark.slot(), qint64(2));
    QCOMPARE(watermark.spot(), int(Spot::Trailing));

    // Once the screening is six hours away, the watermark is gone.
    now = now.addSecs(3600 + 6);
    // now is 3,618 s after the reference and the start 25,206 s after it, which leaves 21,588 s,
    // just under the 21,600 s six-hour limit.
    watermark.redraw();
    QCOMPARE(watermark.text(), QString());
}

QTEST_GUILESS_MAIN(TestPreviewWatermark)
#include "tst_previewwatermark.moc"
