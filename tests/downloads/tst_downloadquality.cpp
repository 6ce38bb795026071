/*
 * Drives DownloadQuality through Qt Test data-driven rows: each *_data slot declares columns and
 * named rows, and the matching slot fetches one row at a time and compares the real result with
 * the expected value. The rows pin down several behaviours: how options are picked per height and
 * sized from bit rate and duration, and how extra audio and subtitle renditions from a parsed HLS
 * master playlist add to that rate. They also cover how byte counts are written for people and
 * when a disk-space warning is raised. Fixtures are built inline, so the titles check is the one
 * place that reads a real volume.
 */
#include "DownloadQuality.h"

#include <QTest>

#include <limits>

using namespace orvane;
using Variant = DownloadQuality::Variant;

// Registers the list type with Qt's meta-type system so QTest columns and QFETCH can carry lists
// of variants as row data.
Q_DECLARE_METATYPE(QList<Variant>)

class TestDownloadQuality : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void options_data();
    void options();
    void renditionsCount_data();
    void renditionsCount();
    void formatted_data();
    void formatted();
    void diskSpace_data();
    void diskSpace();
    void titles();
};

void TestDownloadQuality::options_data()
{
    QTest::addColumn<QList<Variant>>("variants");
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("renditions"); // bits per second beside the variant
    QTest::addColumn<QList<DownloadQuality>>("expected");

    const double inf = std::numeric_limits<double>::infinity();
    // Each variant reads as {has video, height, peak bits per second, optional average}. Only the
    // highest peak per height is kept, and the estimate is rate × duration ÷ 8: 6e6 × 10 ÷ 8 =
    // 7,500,000 bytes and 3e6 × 10 ÷ 8 = 3,750,000.
    QTest::addRow("one per height, highest first")
        << QList<Variant> {{true, 1080, 6e6, {}}, {true, 1080, 5e6, {}}, {true, 720, 3e6, {}}} << 10.0 << 0.0
        << QList<DownloadQuality> {{1080, 6e6, 7'500'000}, {720, 3e6, 3'750'000}};
    // Both 1080 variants tie on peak, so the first one, with its 4e6 average, wins: 4e6 × 3600 ÷ 8
    // = 1,800,000,000, whereas the second would give 450,000,000.
    QTest::addRow("equal rates: the first stays") << QList<Variant> {{true, 1080, 5e6, 4e6},
        {true, 1080, 5e6, 1e6}} << 3600.0 << 0.0 << QList<DownloadQuality> {{1080, 5e6, 1'800'000'000}};
    // The 4e6 average, not the 6e6 peak, drives the size, while the peak is still the rate the
    // option reports.
    QTest::addRow("average used when present") << QList<Variant> {{true, 1080, 6e6, 4e6}} << 3600.0 << 0.0
                                               << QList<DownloadQuality> {{1080, 6e6, 1'800'000'000}};
    // Without an average the 6e6 peak is used: 6e6 × 3600 ÷ 8 = 2,700,000,000.
    QTest::addRow("peak when no average") << QList<Variant> {{true, 1080, 6e6, {}}} << 3600.0 << 0.0
                                          << QList<DownloadQuality> {{1080, 6e6, 2'700'000'000}};
    // An infinite duration keeps the options but leaves every estimate empty.
    QTest::addRow("indefinite duration: no estimates") << QList<Variant> {{true, 720, 3e6, {}},
        {true, 360, 8e5, {}}} << inf << 0.0 << QList<DownloadQuality> {{720, 3e6, {}}, {360, 8e5, {}}};
    // A variant without video, one with no rate, a zero rate and a negative rate are all dropped,
    // leaving no options.
    QTest::addRow("audio only, no rate, zero rate left out") << QList<Variant> {{false, 0, 128e3, {}},
        {true, 480, {}, {}}, {true, 360, 0.0, {}}, {true, 240, -5.0, {}}}
                                                             << 60.0 << 0.0 << QList<DownloadQuality> {};
    // The rendition rate adds to the average before sizing: (4e6 + 1e6) × 3600 ÷ 8 =
    // 2,250,000,000.
    QTest::addRow("renditions beside the variant") << QList<Variant> {{true, 1080, 6e6, 4e6}} << 3600.0 << 1e6
                                                   << QList<DownloadQuality> {{1080, 6e6, 2'250'000'000}};
    // A fractional height is cut toward zero, so 719.9 becomes 719 rather than 720; one second at
    // 2e6 gives 250,000 bytes.
    QTest::addRow("height truncated") << QList<Variant> {{true, 719.9, 2e6, {}}} << 1.0 << 0.0
                                      << QList<DownloadQuality> {{719, 2e6, 250'000}};
}

void TestDownloadQuality::options()
{
    QFETCH(QList<Variant>, variants);
    QFETCH(double, duration);
    QFETCH(double, renditions);
    QFETCH(QList<DownloadQuality>, expected);
    // List equality compares element by element in order, so the highest-first order is part of
    // what is checked.
    QCOMPARE(DownloadQuality::options(variants, duration, renditions), expected);
}

void TestDownloadQuality::renditionsCount_data()
{
    QTest::addColumn<QByteArray>("master");
    QTest::addColumn<double>("bitRate");
    // Each row concatenates these fragments; the variant names audio group a and subtitle group s,
    // which the renditions below join.
    const QByteArray head = "#EXTM3U\n";
    const QByteArray variant = "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,AUDIO=\"a\","
                               "SUBTITLES=\"s\"\nv.m3u8\n";
    const QByteArray en = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"en.m3u8\"\n";
    const QByteArray de = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"de\",URI=\"de.m3u8\"\n";
    const QByteArray surround
        = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"5.1\",CHANNELS=\"6\",URI=\"51.m3u8\"\n";
    const QByteArray muxed = "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"mux\"\n";
    const QByteArray subs = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",URI=\"s.m3u8\"\n";
    const QByteArray audioOnly
        = "#EXT-X-STREAM-INF:BANDWIDTH=96000,CODECS=\"mp4a.40.2\",AUDIO=\"a\"\nen.m3u8\n";
    QTest::addRow("none") << head + variant << 0.0;
    QTest::addRow("one audio: in the variant's rate") << head + en + variant << 0.0;
    // The first audio track is taken to be inside the variant's BANDWIDTH, so only the second
    // language adds, here 192e3.
    QTest::addRow("a second language") << head + en + de + variant << 192e3;
    // With a CHANNELS=6 track present, that track is the one counted inside the variant, and both
    // stereo languages add 192e3 each.
    QTest::addRow("surround is the richest, counted in the variant")
        << head + en + de + surround + variant << 2 * 192e3;
    // A rendition with no URI is carried in the variant's own stream and adds nothing.
    QTest::addRow("carried in the variant's stream") << head + muxed + variant << 0.0;
    // A subtitle track adds 2e3 on top of the English audio, which is already inside the variant.
    QTest::addRow("subtitles") << head + en + subs + variant << 2e3;
    // When an audio-only variant exists, its BANDWIDTH of 96000 replaces the 192e3 for the one
    // extra language.
    QTest::addRow("an audio-only variant gives the rate") << head + en + de + variant + audioOnly << 96e3;
}

void TestDownloadQuality::renditionsCount()
{
    QFETCH(QByteArray, master);
    QFETCH(double, bitRate);
    // The base URL lets relative URIs resolve; the test requires the master part before
    // dereferencing it.
    const hls::Playlist playlist = hls::parsePlaylist(master, QUrl("https://media.test/a/master.m3u8"));
    QVERIFY(playlist.master);
    QList<Variant> variants;
    // Variants are rebuilt as video flag, height and BANDWIDTH, with no average.
    for (const hls::Variant &v : playlist.master->variants)
        variants.append({v.hasVideo(), double(v.resolution.height()), double(v.bandwidth), {}});
    QList<hls::Rendition> renditions;
    // Only audio and subtitle renditions are passed on, so other rendition types never reach the
    // rate sum.
    for (const hls::Rendition &r : playlist.master->renditions) {
        if (r.type == hls::Rendition::Type::Audio || r.type == hls::Rendition::Type::Subtitles)
            renditions << r;
    }
    QCOMPARE(DownloadQuality::renditionBitRate(renditions, variants), bitRate);
}

void TestDownloadQuality::formatted_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    // Zero is spelled out and keeps the KB unit; a single byte is singular.
    QTest::addRow("zero") << qint64(0) << "Zero KB";
    QTest::addRow("one byte") << qint64(1) << "1 byte";
    QTest::addRow("bytes") << qint64(999) << "999 bytes";
    // Units step by 1000, not 1024: 12,345 bytes is 12.345 KB, shown with no decimals.
    QTest::addRow("KB") << qint64(12'345) << "12 KB";
    // 999,700 bytes is 999.7 KB, which rounds up to 1000 KB and is then written as 1 MB instead.
    QTest::addRow("KB rounds into MB") << qint64(999'700) << "1 MB";
    // MB shows one decimal, and GB and above show up to two, with trailing zeros dropped: 12 MB,
    // 1.1 GB from 1.0999…, 3.46 TB from 3.456.
    QTest::addRow("MB") << qint64(123'456'789) << "123.5 MB";
    QTest::addRow("MB whole") << qint64(12'000'000) << "12 MB";
    QTest::addRow("GB one digit") << qint64(2'500'000'000) << "2.5 GB";
    QTest::addRow("GB two digits") << qint64(1'234'000'000) << "1.23 GB";
    QTest::addRow("GB rounding") << qint64(1'099'999'999) << "1.1 GB";
    QTest::addRow("TB") << qint64(3'456'000'000'000) << "3.46 TB";
}

void TestDownloadQuality::formatted()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(DownloadQuality::formatted(bytes), text);
}

void TestDownloadQuality::diskSpace_data()
{
    QTest::addColumn<qint64>("estimated");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("promised"); // still to come for downloads under way
    QTest::addColumn<QString>("message");
    // These two rows put the line for a 1,000,000,000 byte estimate at exactly 1,100,000,000 free:
    // one byte less warns, and that exact amount passes.
    QTest::addRow("just short")
        << qint64(1'000'000'000) << qint64(1'099'999'999) << qint64(0)
        << "Not enough disk space: this download needs about 1 GB, and only 1.1 GB is free.";
    QTest::addRow("exactly enough") << qint64(1'000'000'000) << qint64(1'100'000'000) << qint64(0)
                                    << QString();
    // At the largest qint64 the need cannot grow without overflowing, yet the check still warns,
    // and both numbers print as 9.22 EB.
    QTest::addRow("overflowing need")
        << std::numeric_limits<qint64>::max() << std::numeric_limits<qint64>::max() << qint64(0)
        << "Not enough disk space: this download needs about 9.22 EB, and only 9.22 EB is free.";
    // Free space is available minus promised: 2e9 − 1.5e9 = 5e8, written 500 MB, which is below
    // the 1.1e9 this estimate needs.
    QTest::addRow("enough, but not beside the downloads under way")
        << qint64(1'000'000'000) << qint64(2'000'000'000) << qint64(1'500'000'000)
        << "Not enough disk space: this download needs about 1 GB, and only 500 MB is free.";
    // 3e9 − 1.5e9 leaves 1.5e9, which is above the 1.1e9 line.
    QTest::addRow("enough beside the downloads under way")
        << qint64(1'000'000'000) << qint64(3'000'000'000) << qint64(1'500'000'000) << QString();
    // When promised exceeds available, the free figure shown stops at zero rather than going
    // negative.
    QTest::addRow("more promised than free")
        << qint64(1'000'000) << qint64(1'000'000'000) << qint64(2'000'000'000)
        << "Not enough disk space: this download needs about 1 MB, "
           "and only Zero KB is free.";
}

void TestDownloadQuality::diskSpace()
{
    QFETCH(qint64, estimated);
    QFETCH(qint64, available);
    QFETCH(qint64, promised);
    QFETCH(QString, message);
    // An absent problem becomes an empty string, matching the rows that expect no message.
    QCOMPARE(DownloadQuality::diskSpaceProblem(estimated, available, promised).value_or(QString()), message);
}

void TestDownloadQuality::titles()
{
    // The menu title joins height and size with a middle dot; with no estimate, only the height is
    // shown.
    QCOMPARE((DownloadQuality {1080, 6e6, 2'500'000'000}).menuTitle(), QStringLiteral("1080p \u00B7 2.5 GB"));
    QCOMPARE((DownloadQuality {720, 3e6, {}}).menuTitle(), QStringLiteral("720p"));
    QCOMPARE((DownloadQuality {720, 3e6, {}}).label(), QStringLiteral("720p"));
    // No estimate, nothing to check; an unreadable capacity allows the download.
    QVERIFY(!(DownloadQuality {720, 3e6, {}}).diskSpaceProblem());
    // A capacity passed as nullopt yields no problem.
    QVERIFY(!DownloadQuality::diskSpaceProblem(1000, std::nullopt));
    // A small download fits on the test machine's home volume.
    QVERIFY(!(DownloadQuality {720, 3e6, 1000}).diskSpaceProblem());
}

// Runs the slots with a core application only, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestDownloadQuality)
#include "tst_downloadquality.moc"
