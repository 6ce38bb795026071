// The one reading of a Retry-After header that the analytics client, the crash reporter and the
// download service's fetcher share.
#include "RetryAfter.h"

#include <QTest>

using namespace std::chrono_literals;

class TestRetryAfter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parses_data();
    void parses();
};

void TestRetryAfter::parses_data()
{
    // Only the delta-seconds form is accepted: ASCII digits, with spaces or tabs around them
    // trimmed. A sign, a fraction, a unit or the date form all give nothing.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("seconds"); // -1: no request

    QTest::addRow("seconds") << QByteArray("120") << qint64(120);
    QTest::addRow("zero asks for no wait") << QByteArray("0") << qint64(0);
    QTest::addRow("blanks around") << QByteArray("  7\t") << qint64(7);
    // The bound is 2147483647, the largest signed 32-bit value. One more is refused, not clamped.
    QTest::addRow("largest accepted") << QByteArray("2147483647") << qint64(2147483647);
    QTest::addRow("past 32 bits") << QByteArray("2147483648") << qint64(-1);
    QTest::addRow("absent") << QByteArray() << qint64(-1);
    QTest::addRow("blank") << QByteArray("   ") << qint64(-1);
    QTest::addRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::addRow("plus sign") << QByteArray("+5") << qint64(-1);
    QTest::addRow("fraction") << QByteArray("1.5") << qint64(-1);
    QTest::addRow("unit") << QByteArray("30s") << qint64(-1);
    QTest::addRow("date form") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << qint64(-1);
}

void TestRetryAfter::parses()
{
    QFETCH(QByteArray, header);
    QFETCH(qint64, seconds);
    const std::optional<std::chrono::seconds> parsed = orvane::parseRetryAfter(header);
    // nullopt maps to -1, so one comparison covers both outcomes.
    QCOMPARE(parsed ? qint64(parsed->count()) : -1, seconds);
}

QTEST_GUILESS_MAIN(TestRetryAfter)
#include "tst_retryafter.moc"
