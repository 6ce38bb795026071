// The media and image hosts: generated programmes that real tools open, byte ranges, and the
// synthetic programmes for download benchmarks.

#include "HttpProbe.h"
#include "LocalService.h"
#include "MediaLibrary.h"
#include "Synthetic.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace orvane::localservice;

namespace {

// One #EXT-X-STREAM-INF entry: its attributes with quotes removed, and the URI from the line after
// it.
struct Variant
{
    QMap<QString, QString> attributes;
    QString uri;
};

// Reads variants from a master playlist; quoted values are matched whole, so a CODECS list with
// commas stays one attribute.
QList<Variant> variantsOf(const QString &master)
{
    QList<Variant> variants;
    const auto lines = master.split(u'\n');
    static const QRegularExpression attribute(QStringLiteral("([A-Z0-9-]+)=(\"[^\"]*\"|[^,]*)"));
    // Stops one line short of the end so lines[i + 1] exists; a tag on the last line is skipped.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("#EXT-X-STREAM-INF:"))
            continue;
        Variant variant;
        // mid(18) skips the 18 characters of "#EXT-X-STREAM-INF:" so only the attribute list is
        // matched.
        for (const auto &match : attribute.globalMatch(lines[i].mid(18)))
            variant.attributes.insert(match.captured(1), match.captured(2).remove(u'"'));
        // The URI must sit on the very next line; a blank or comment line there would be taken as
        // the URI.
        variant.uri = lines[i + 1];
        variants.append(variant);
    }
    return variants;
}

} // namespace

class TestLocalServiceMedia : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void mastersDescribeTheirVariants_data();
    void mastersDescribeTheirVariants();
    void programmesOpenInFfprobe_data();
    void programmesOpenInFfprobe();
    void encryptedProgrammeServesItsKey();
    void rangesAndIfRange();
    void pathsStayInsideTheMediaFolder_data();
    void pathsStayInsideTheMediaFolder();
    void bannersArePngImages();
    void syntheticProgrammeIsDeterministic();

private:
    QUrl media(const QString &path) const { return QUrl(service->baseURL() + "/media/" + path); }

    // Read once in initTestCase and handed to every service built in init.
    QString mediaDir;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<HttpProbe> probe;
};

void TestLocalServiceMedia::initTestCase()
{
    mediaDir = qEnvironmentVariable("ORVANE_LOCALSERVICE_MEDIA");
    // A missing or incomplete media folder fails the whole test case at once instead of every
    // test.
    QVERIFY2(
        media::isComplete(mediaDir), "the localservice_media fixture generates ORVANE_LOCALSERVICE_MEDIA");
}

void TestLocalServiceMedia::init()
{
    LocalService::Options options;
    options.mediaDir = mediaDir;
    service = std::make_unique<LocalService>(options);
    QVERIFY(service->start() > 0);
    probe = std::make_unique<HttpProbe>();
}

void TestLocalServiceMedia::cleanup()
{
    probe.reset();
    service.reset();
}

void TestLocalServiceMedia::mastersDescribeTheirVariants_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<QString>("segmentSuffix");
    QTest::addColumn<int>("audioRenditions");
    QTest::addColumn<bool>("audioOnly");
    QTest::addColumn<QStringList>("subtitles"); // the NAME of each rendition

    // Columns: how many #EXT-X-MEDIA:TYPE=AUDIO lines the master has, whether one variant has no
    // RESOLUTION, and the subtitle NAMEs in master order.
    QTest::addRow("fmp4") << demo::fmp4AssetId << ".m4s" << 2 << true
                          << QStringList {"English", "Deutsch", "English (Forced)"};
    QTest::addRow("ts") << demo::tsAssetId << ".ts" << 0 << false << QStringList {"English"};
    QTest::addRow("aes") << demo::aesAssetId << ".ts" << 0 << false << QStringList {};
    QTest::addRow("demo film") << demo::filmAssetId << ".m4s" << 2 << false
                               << QStringList {"English", "Deutsch"};
}

void TestLocalServiceMedia::mastersDescribeTheirVariants()
{
    QFETCH(QString, asset);
    QFETCH(QString, segmentSuffix);
    QFETCH(int, audioRenditions);
    QFETCH(bool, audioOnly);
    QFETCH(QStringList, subtitles);

    const auto answer = probe->get(media(asset + "/hls/master.m3u8"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/vnd.apple.mpegurl"));
    const auto master = QString::fromUtf8(answer.body);
    const auto variants = variantsOf(master);

    QSet<QString> heights;
    int audioOnlyVariants = 0;
    for (const auto &variant : variants) {
        // Each variant needs positive BANDWIDTH and AVERAGE-BANDWIDTH, with the average no higher
        // than the peak.
        QVERIFY(variant.attributes.value("BANDWIDTH").toLongLong() > 0);
        QVERIFY(variant.attributes.value("AVERAGE-BANDWIDTH").toLongLong() > 0);
        QVERIFY(variant.attributes.value("AVERAGE-BANDWIDTH").toLongLong()
            <= variant.attributes.value("BANDWIDTH").toLongLong());
        // A variant without RESOLUTION counts as audio-only, must declare only mp4a.40.2 and has
        // its playlist left unfetched.
        if (!variant.attributes.contains("RESOLUTION")) {
            ++audioOnlyVariants;
            QCOMPARE(variant.attributes.value("CODECS"), QString("mp4a.40.2"));
            continue;
        }
        // The height is the part after "x", so "640x360" gives "360"; across all video variants
        // the set must be exactly 360, 270 and 180.
        heights.insert(variant.attributes.value("RESOLUTION").section(u'x', 1));
        // Every variant's media playlist is served, and names segments of the right kind.
        const auto playlist = QString::fromUtf8(probe->get(media(asset + "/hls/" + variant.uri)).body);
        // Segment names start at seg000, and only fMP4 playlists (.m4s) carry an #EXT-X-MAP
        // initialisation entry.
        QVERIFY(playlist.contains("#EXT-X-ENDLIST"));
        QVERIFY(playlist.contains("seg000" + segmentSuffix));
        QCOMPARE(playlist.contains("#EXT-X-MAP:"), segmentSuffix == ".m4s");
    }
    QCOMPARE(heights, QSet<QString>({"360", "270", "180"}));
    QCOMPARE(audioOnlyVariants, audioOnly ? 1 : 0);
    QCOMPARE(master.count("#EXT-X-MEDIA:TYPE=AUDIO"), audioRenditions);
    // Every subtitles rendition is served, and only a forced one says FORCED=YES.
    static const QRegularExpression rendition(
        R"re(#EXT-X-MEDIA:TYPE=SUBTITLES,.*NAME="([^"]+)".*FORCED=(YES|NO),URI="([^"]+)/index.m3u8")re");
    // The pattern needs NAME before FORCED and FORCED directly before a URI ending in /index.m3u8;
    // the folder of that URI is captured and subtitles.vtt is fetched from it.
    QStringList names;
    for (auto it = rendition.globalMatch(master); it.hasNext();) {
        const auto match = it.next();
        names << match.captured(1);
        // FORCED=YES exactly when the name ends in "(Forced)".
        QCOMPARE(match.captured(2) == "YES", match.captured(1).endsWith("(Forced)"));
        const auto vtt = probe->get(media(asset + "/hls/" + match.captured(3) + "/subtitles.vtt"));
        QVERIFY(vtt.body.startsWith("WEBVTT"));
        QCOMPARE(vtt.header("Content-Type"), QByteArray("text/vtt; charset=utf-8"));
    }
    // Compared as a list, so the order of renditions in the master matters.
    QCOMPARE(names, subtitles);
}

void TestLocalServiceMedia::programmesOpenInFfprobe_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<int>("seconds");
    QTest::addRow("fmp4") << demo::fmp4AssetId << 10;
    QTest::addRow("ts") << demo::tsAssetId << 10;
    QTest::addRow("aes") << demo::aesAssetId << 10;
    // Durations are whole seconds after rounding: 10 for each sample and 60 for the demo film.
    QTest::addRow("demo film") << demo::filmAssetId << 60;
}

void TestLocalServiceMedia::programmesOpenInFfprobe()
{
    QFETCH(QString, asset);
    QFETCH(int, seconds);
    QProcess ffprobe;
    // ffprobe must be on the PATH; it opens the master over HTTP from this service and prints the
    // format duration and each stream's type as JSON.
    ffprobe.start("ffprobe",
        {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json",
            media(asset + "/hls/master.m3u8").toString()});
    QVERIFY(ffprobe.waitForFinished(60000));
    QCOMPARE(ffprobe.exitCode(), 0);
    const auto json = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    // ffprobe gives the duration as a string, so it is converted to a number before rounding.
    QCOMPARE(qRound(json.value("format").toObject().value("duration").toString().toDouble()), seconds);
    QStringList types;
    for (const auto &stream : json.value("streams").toArray())
        types.append(stream.toObject().value("codec_type").toString());
    QVERIFY(types.contains("video"));
    QVERIFY(types.contains("audio"));
}

void TestLocalServiceMedia::encryptedProgrammeServesItsKey()
{
    const auto playlist
        = QString::fromUtf8(probe->get(media(QString(demo::aesAssetId) + "/hls/video/360/index.m3u8")).body);
    // The key URI is relative, so it resolves inside the playlist's folder; a 16-byte key is the
    // AES-128 key size.
    QVERIFY(playlist.contains(R"(#EXT-X-KEY:METHOD=AES-128,URI="enc.key")"));
    const auto key = probe->get(media(QString(demo::aesAssetId) + "/hls/video/360/enc.key"));
    QCOMPARE(key.status, 200);
    QCOMPARE(key.body.size(), 16);
    // Encrypted segments do not start with the MPEG-TS sync byte.
    const auto segment = probe->get(media(QString(demo::aesAssetId) + "/hls/video/360/seg000.ts"));
    // MPEG-TS packets are 188 bytes long, so a plain stream has the sync byte at both 0 and 188;
    // encryption must disturb at least one of them.
    QVERIFY(segment.body.size() > 188);
    QVERIFY(segment.body.at(0) != char(0x47) || segment.body.at(188) != char(0x47));
}

void TestLocalServiceMedia::rangesAndIfRange()
{
    const auto url = media(QString(demo::fmp4AssetId) + "/hls/video/360/seg001.m4s");
    const auto whole = probe->get(url);
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.header("Accept-Ranges"), QByteArray("bytes"));
    const auto etag = whole.header("ETag");
    // The ETag from the full reply is reused as the If-Range value below.
    QVERIFY(!etag.isEmpty());

    const auto part = probe->get(url, {{"Range", "bytes=100-199"}});
    QCOMPARE(part.status, 206);
    QCOMPARE(part.body, whole.body.mid(100, 100));
    QCOMPARE(part.header("Content-Range"), "bytes 100-199/" + QByteArray::number(whole.body.size()));

    // A matching If-Range gives 206 from byte 100; a non-matching one falls back to 200 with the
    // whole body.
    const auto sameVersion = probe->get(url, {{"Range", "bytes=100-"}, {"If-Range", etag}});
    QCOMPARE(sameVersion.status, 206);
    QCOMPARE(sameVersion.body, whole.body.mid(100));
    const auto otherVersion = probe->get(url, {{"Range", "bytes=100-"}, {"If-Range", "\"older\""}});
    QCOMPARE(otherVersion.status, 200);
    QCOMPARE(otherVersion.body, whole.body);

    // Ends past the body stop at its last byte; a start past it cannot be served.
    const auto tail
        = probe->get(url, {{"Range", "bytes=" + QByteArray::number(whole.body.size() - 10) + "-99999999"}});
    // For a body of n bytes, start n - 10 with a far end gives the last 10 bytes, and the
    // oversized suffix gives all n bytes, both as 206.
    QCOMPARE(tail.status, 206);
    QCOMPARE(tail.body, whole.body.right(10));
    const auto suffix = probe->get(url, {{"Range", "bytes=-99999999"}});
    QCOMPARE(suffix.status, 206);
    QCOMPARE(suffix.body, whole.body);
    const auto beyond = probe->get(url, {{"Range", "bytes=99999999-"}});
    QCOMPARE(beyond.status, 416);
    QCOMPARE(beyond.header("Content-Range"), "bytes */" + QByteArray::number(whole.body.size()));

    // Seven requests: whole, part, two If-Range, tail, suffix and beyond. bytesSent counts body
    // bytes: three full bodies (whole, otherVersion, suffix), 100, n - 100, 10 and the 416 reply's
    // body; for n = 5000 that is 15000 + 100 + 4900 + 10 plus the 416 body.
    QTRY_COMPARE(service->requests().size(), 7);
    QCOMPARE(service->bytesSent("/media/"),
        whole.body.size() * 3 + 100 + (whole.body.size() - 100) + 10 + beyond.body.size());
}

void TestLocalServiceMedia::pathsStayInsideTheMediaFolder_data()
{
    QTest::addColumn<QString>("path");
    // Each row must give 404 with a JSON message: climbing out by .. plain or percent-encoded, a
    // folder, a missing file, an unknown asset, or an encoded slash under /images.
    QTest::addRow("parent") << "/media/sample-ts/../../.complete";
    QTest::addRow("encoded parent") << "/media/sample-ts/%2e%2e/%2e%2e/.complete";
    QTest::addRow("folder") << "/media/sample-ts/hls";
    QTest::addRow("missing") << "/media/sample-ts/hls/nothing.m3u8";
    QTest::addRow("unknown asset") << "/media/no-such-asset/hls/master.m3u8";
    QTest::addRow("image parent") << "/images/..%2f.complete";
}

void TestLocalServiceMedia::pathsStayInsideTheMediaFolder()
{
    QFETCH(QString, path);
    const auto answer = probe->get(QUrl(service->baseURL() + path, QUrl::TolerantMode));
    QCOMPARE(answer.status, 404);
    QVERIFY(answer.json().value("message").isString());
}

void TestLocalServiceMedia::bannersArePngImages()
{
    // Every name from media::imageNames must answer 200 as image/png with the PNG signature; an
    // unknown name with the same query string gets 404.
    for (const auto &name : media::imageNames()) {
        const auto image = probe->get(QUrl(service->baseURL() + "/images/" + name + "?w=1600&auto=format"));
        QCOMPARE(image.status, 200);
        QCOMPARE(image.header("Content-Type"), QByteArray("image/png"));
        QVERIFY(image.body.startsWith("\x89PNG\r\n\x1a\n"));
    }
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/images/missing.png?w=1600&auto=format")).status, 404);
}

void TestLocalServiceMedia::syntheticProgrammeIsDeterministic()
{
    const auto master = QString::fromUtf8(probe->get(media("synthetic/hls/master.m3u8")).body);
    const auto variants = variantsOf(master);
    QCOMPARE(variants.size(), 1);
    // The peak is 1,500,000 * 8 / 6 = 2,000,000, compared as the exact string "2000000".
    QCOMPARE(variants.first().attributes.value("BANDWIDTH"), QString::number(1'500'000 * 8 / 6));
    const auto playlist = QString::fromUtf8(probe->get(media("synthetic/hls/video/index.m3u8")).body);
    // 300 #EXTINF entries, one per segment, in the media playlist.
    QCOMPARE(playlist.count("#EXTINF:"), 300);

    const auto segment = probe->get(media("synthetic-4-20000/hls/video/seg00002.ts"));
    QCOMPARE(segment.status, 200);
    // The segment's bytes come from segmentBytes for index 2, so the same request always gives the
    // same 20000 bytes, and byte 188, where a second 188-byte packet starts, must be the sync
    // byte.
    QCOMPARE(segment.body.size(), 20000);
    QCOMPARE(segment.body, synthetic::segmentBytes(2, 0, 20000));
    QCOMPARE(segment.body.at(188), char(0x47));
    // Different indexes must give different bytes.
    QVERIFY(segment.body != synthetic::segmentBytes(1, 0, 20000));
    const auto part
        = probe->get(media("synthetic-4-20000/hls/video/seg00002.ts"), {{"Range", "bytes=1000-1999"}});
    QCOMPARE(part.status, 206);
    QCOMPARE(part.body, segment.body.mid(1000, 1000));

    // With 4 in the name, seg00004 is refused while seg00002 is served; a 0 in that place refuses
    // even the master.
    QCOMPARE(probe->get(media("synthetic-4-20000/hls/video/seg00004.ts")).status, 404);
    QCOMPARE(probe->get(media("synthetic-0-20000/hls/master.m3u8")).status, 404);
}

QTEST_GUILESS_MAIN(TestLocalServiceMedia)
#include "tst_localservice_media.moc"
