/*
 * Tests the SVG path-data parser, the way the logo shape is placed in a rectangle, and how the
 * artwork cache names its files. corners flattens a QPainterPath into the points of its elements,
 * so each parse row can be compared as a plain point list. The closed flag adds a check that the
 * last point returns to the first.
 */
#include "ArtworkCache.h"
#include "OrvaneLogoShape.h"
#include "SVGPath.h"

#include <QRegularExpression>
#include <QTest>

using namespace orvane;

namespace {
QList<QPointF> corners(const QPainterPath &path)
{
    QList<QPointF> points;
    for (int i = 0; i < path.elementCount(); ++i)
        points << QPointF(path.elementAt(i));
    return points;
}
} // namespace

class TestArtworkLogo : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void parse_data();
    void parse();
    void parseStopsAtTruncatedCommand();
    void logoScalesFromTheTopLeft();
    void cacheFileNames();
};

void TestArtworkLogo::parse_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QList<QPointF>>("points");
    QTest::addColumn<bool>("closed");

    QTest::addRow("absolute triangle")
        << "M0 0L10 0L10 10Z" << QList<QPointF> {{0, 0}, {10, 0}, {10, 10}, {0, 0}} << true;
    // After a relative move, bare pairs are relative lines: (1,1), then +2,0 to (3,1), then +0,2
    // to (3,3), and z returns to (1,1).
    QTest::addRow("relative pairs after a move are lines")
        << "m1 1 2 0 0 2z" << QList<QPointF> {{1, 1}, {3, 1}, {3, 3}, {1, 1}} << true;
    QTest::addRow("horizontal and vertical")
        << "M0 0h10v5H0z" << QList<QPointF> {{0, 0}, {10, 0}, {10, 5}, {0, 5}, {0, 0}} << true;
    // "-1.5.5" reads as -1.5 followed by .5, because a second decimal point starts a new number.
    QTest::addRow("numbers run together") << "M0,0 L-1.5.5" << QList<QPointF> {{0, 0}, {-1.5, 0.5}} << false;
    // The 7 after Z has no command to continue and gives no point; the later M starts a new
    // subpath, so the last point differs from the first.
    QTest::addRow("stray number after close is skipped")
        << "M0 0L4 0Z 7 M1 1L2 2" << QList<QPointF> {{0, 0}, {4, 0}, {0, 0}, {1, 1}, {2, 2}} << false;
    QTest::addRow("other letters skipped") << "M0 0 Q L3 3" << QList<QPointF> {{0, 0}, {3, 3}} << false;
    // "1e2 4" gives the point (1,2): the e ends the number and is skipped like any other letter,
    // and the 4 is left over without a partner.
    QTest::addRow("exponent is not part of a number")
        << "M0 0L1e2 4" << QList<QPointF> {{0, 0}, {1, 2}} << false;
}

void TestArtworkLogo::parse()
{
    QFETCH(QString, data);
    QFETCH(QList<QPointF>, points);
    QFETCH(bool, closed);
    const QPainterPath path = SVGPath::parse(data);
    QCOMPARE(corners(path), points);
    if (closed)
        QCOMPARE(QPointF(path.elementAt(path.elementCount() - 1)), QPointF(path.elementAt(0)));
}

void TestArtworkLogo::parseStopsAtTruncatedCommand()
{
    // Whatever is drawn, the parse ends without reading past the last token.
    for (const QString data : {"M0 0L5", "M1", "h", "M0 0 v", "L"})
        SVGPath::parse(data);
    // A line command missing its y produces no point, so only the move remains.
    QCOMPARE(corners(SVGPath::parse("M0 0L5")), QList<QPointF> {QPointF(0, 0)});
}

void TestArtworkLogo::logoScalesFromTheTopLeft()
{
    const QRectF unit = OrvaneLogoShape::unitPath().boundingRect();
    QVERIFY(unit.left() >= 0 && unit.top() >= 0);
    QVERIFY(unit.right() <= OrvaneLogoShape::designWidth + 1e-9);
    QVERIFY(unit.bottom() <= OrvaneLogoShape::designHeight + 1e-9);
    QCOMPARE(OrvaneLogoShape::unitPath().fillRule(), Qt::OddEvenFill);

    // The height limits it: scale 1, at the rectangle's corner.
    QCOMPARE(OrvaneLogoShape::path(QRectF(0, 0, 460, 30.55)).boundingRect(), unit);
    // A 115 by 100 box gives half of the unit scale; the shape's own offset from the origin is
    // halved and added to the box corner, so scaling works from the top left rather than the
    // centre.
    const QRectF moved = OrvaneLogoShape::path(QRectF(10, 20, 115, 100)).boundingRect();
    QCOMPARE(moved.topLeft(), QPointF(10 + unit.left() / 2, 20 + unit.top() / 2));
    QCOMPARE(moved.width(), unit.width() / 2);
}

void TestArtworkLogo::cacheFileNames()
{
    const QUrl banner("https://images.example.test/banner.jpg?w=800&auto=format");
    const QString name = ArtworkCache::fileName(banner);
    // A SHA-256 digest in lower-case hex is 64 characters, and changing any query parameter gives
    // a different name.
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(name).hasMatch());
    QCOMPARE(ArtworkCache::fileName(QUrl(banner)), name);
    QVERIFY(ArtworkCache::fileName(QUrl("https://images.example.test/banner.jpg?w=400&auto=format")) != name);
    // The digest of the address's absolute string, not of anything else.
    QCOMPARE(name,
        QString::fromLatin1(
            QCryptographicHash::hash(banner.toString().toUtf8(), QCryptographicHash::Sha256).toHex()));
    QVERIFY(ArtworkCache::filePath(banner).endsWith("/Artwork/" + name));
    QVERIFY(QFileInfo(ArtworkCache::directory()).isDir());
}

QTEST_MAIN(TestArtworkLogo)
#include "tst_artworklogo.moc"
