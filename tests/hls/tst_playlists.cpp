/*
 * Tests the HLS playlist reader, writer, size limits and offline checks. Each test feeds playlist
 * text to parseMediaPlaylist, parseMasterPlaylist or parsePlaylist and compares the result with
 * expected structures built by the helpers below, or with the HlsError the parse throws. The same
 * media rows are then written with writeMediaPlaylist and read back. One test reads real playlists
 * from a directory named by ORVANE_HLS_MEDIA. Relative URIs are resolved against a base address,
 * so the expected values are resolved the same way through at().
 */
#include "AssetInspection.h"
#include "HlsError.h"
#include "Playlist.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cmath>

using namespace orvane::hls;

Q_DECLARE_METATYPE(orvane::hls::MediaPlaylist)
Q_DECLARE_METATYPE(orvane::hls::ErrorCode)

namespace {

// Every relative URI in the media rows is expected to be resolved against this address.
const QUrl base(QStringLiteral("https://media.example/film/hls/v1/index.m3u8"));

// An absolute address passed here resolves to itself, so rows can mix relative and absolute
// segment URIs.
QUrl at(const QString &relative)
{
    return base.resolved(QUrl(relative));
}

// Builds an expected segment with only a duration and a resolved URI; rows add titles, ranges,
// keys and init sections afterwards.
Segment segment(double duration, const QString &uri)
{
    Segment s;
    s.duration = duration;
    s.uri = at(uri);
    return s;
}

// The defaults match a plain VOD playlist with version 3, a 4 s target and an end list; rows
// override what their text differs in.
MediaPlaylist vod(QList<Segment> segments, int version = 3, double target = 4)
{
    MediaPlaylist p;
    p.version = version;
    p.targetDuration = target;
    p.type = MediaPlaylist::Type::Vod;
    p.endList = true;
    p.segments = std::move(segments);
    return p;
}

// An unreadable file gives an empty array, which the parser refuses as not a playlist, so a
// missing fixture fails loudly instead of passing.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString mediaDir()
{
    // An unset variable gives an empty string, and QDir then resolves fixture paths against the
    // current directory.
    return qEnvironmentVariable("ORVANE_HLS_MEDIA");
}

} // namespace

class TestPlaylists : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsMediaPlaylists_data();
    void readsMediaPlaylists();
    void readsMasterPlaylistWithRenditions();
    void refusesMalformedPlaylists_data();
    void refusesMalformedPlaylists();
    void refusesWhatIsTooLarge_data();
    void refusesWhatIsTooLarge();
    void tellsWhatCannotBeKeptOffline_data();
    void tellsWhatCannotBeKeptOffline();
    void readsWhatFfmpegWrites_data();
    void readsWhatFfmpegWrites();
    void writtenPlaylistsReadBackTheSame_data();
    void writtenPlaylistsReadBackTheSame();
    void inspectionGivesVariantsAndDuration();
};

void TestPlaylists::readsMediaPlaylists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<MediaPlaylist>("expected");

    QTest::addRow("plain vod, relative and absolute URIs, comments and blank lines")
        << QByteArray("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                      "# a comment\n\n#EXTINF:4.0,first\nseg0.ts\n#EXTINF:3.5,\n"
                      "https://cdn.example/other/seg1.ts\n#EXT-X-ENDLIST\n")
        << [] {
               // The absolute URI is kept as written because at() leaves absolute addresses
               // unchanged.
               auto p = vod({segment(4, "seg0.ts"), segment(3.5, "https://cdn.example/other/seg1.ts")});
               p.segments[0].title = "first";
               return p;
           }();

    // The byte order mark and CRLF ends must be stripped for the tags to be recognised at all.
    QTest::addRow("CRLF line ends, a byte order mark, parent-relative URI") << QByteArray(
        "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-TARGETDURATION:4\r\n#EXTINF:4,\r\n../v2/seg0.ts\r\n#EXT-X-ENDLIST\r\n")
                                                                            <<
        [] {
            // No VERSION tag appears, so version 1 is expected; without PLAYLIST-TYPE the type
            // stays Unspecified.
            auto p = vod({segment(4, "../v2/seg0.ts")}, 1);
            p.type = MediaPlaylist::Type::Unspecified;
            return p;
        }();

    QTest::addRow("byte ranges with and without offsets")
        << QByteArray(
               "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n"
               "#EXTINF:4,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:500\nall.ts\n"
               "#EXTINF:4,\n#EXT-X-BYTERANGE:700@5000\nall.ts\n#EXT-X-ENDLIST\n")
        << [] {
               auto p = vod({segment(4, "all.ts"), segment(4, "all.ts"), segment(4, "all.ts")}, 4);
               p.segments[0].byteRange = ByteRange {1000, 0};
               // The range with no offset starts right after the previous range of the same
               // resource: 0 + 1000 gives 1000.
               p.segments[1].byteRange = ByteRange {500, 1000};
               p.segments[2].byteRange = ByteRange {700, 5000};
               return p;
           }();

    QTest::addRow("init sections, keys with and without IV, key reset, discontinuity") << QByteArray(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"800@16\"\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\",IV=0x000102030405060708090a0b0c0d0e0f\n"
        "#EXTINF:4,\na.m4s\n#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k2\"\n#EXTINF:4,\nb.m4s\n"
        "#EXT-X-KEY:METHOD=NONE\n#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:2,\nc.m4s\n"
        "#EXT-X-ENDLIST\n") <<
        [] {
            // The map and key carry over to later segments until another tag replaces or clears
            // them.
            auto p = vod({segment(4, "a.m4s"), segment(4, "b.m4s"), segment(2, "c.m4s")}, 7);
            p.mediaSequence = 7;
            InitSection init {at("init.mp4"), ByteRange {800, 16}};
            Key k1 {Key::Method::Aes128, "AES-128", at("k1.bin"),
                QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"), {}};
            // No IV attribute leaves the IV empty rather than a derived value.
            Key k2 {Key::Method::Aes128, "AES-128", at("/keys/k2"), std::nullopt, {}};
            p.segments[0].initSection = init;
            p.segments[0].key = k1;
            p.segments[1].initSection = init;
            p.segments[1].key = k2;
            // METHOD=NONE leaves segment 2 without a key, and the second map has no range.
            p.segments[2].initSection = InitSection {at("init2.mp4"), std::nullopt};
            p.segments[2].discontinuity = true;
            return p;
        }();

    QTest::addRow("live: no end list, unknown tags ignored")
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\n"
                      "#EXT-X-FUTURE-TAG:1\n#EXTINF:4,\nlive0.ts\n")
        << [] {
               // Without an end list, endList is false; the date-time tag and the unknown tag
               // leave no trace in the result.
               auto p = vod({segment(4, "live0.ts")}, 1);
               p.type = MediaPlaylist::Type::Unspecified;
               p.endList = false;
               return p;
           }();
}

void TestPlaylists::readsMediaPlaylists()
{
    QFETCH(QByteArray, text);
    QFETCH(MediaPlaylist, expected);
    // Segments are compared one by one first so a failure names the index before the whole
    // playlist is compared.
    const MediaPlaylist actual = parseMediaPlaylist(text, base);
    QCOMPARE(actual.segments.size(), expected.segments.size());
    for (int i = 0; i < actual.segments.size(); ++i)
        QVERIFY2(actual.segments[i] == expected.segments[i], qPrintable(QStringLiteral("segment %1").arg(i)));
    QVERIFY(actual == expected);
}

void TestPlaylists::readsMasterPlaylistWithRenditions()
{
    const QByteArray text
        = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"English, stereo\",LANGUAGE=\"en\","
          "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/en.m3u8\"\n"
          "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch\",LANGUAGE=\"de\",URI=\"audio/de.m3u8\"\n"
          "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",FORCED=NO,URI=\"subs/en.m3u8\"\n"
          "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"CC1\",INSTREAM-ID=\"CC1\"\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=6000000,AVERAGE-BANDWIDTH=4000000,RESOLUTION=1920x1080,"
          "CODECS=\"avc1.640028,mp4a.40.2\",FRAME-RATE=25.000,AUDIO=\"aac\",SUBTITLES=\"subs\","
          "CLOSED-CAPTIONS=\"cc\"\nv1080/index.m3u8\n"
          "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframes.m3u8\"\n"
          "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\",AUDIO=\"aac\"\naudio/en.m3u8\n";
    const QUrl masterUrl("https://media.example/film/hls/master.m3u8");
    const MasterPlaylist master = parseMasterPlaylist(text, masterUrl);

    QCOMPARE(master.variants.size(), 2);
    const Variant &hd = master.variants[0];
    QCOMPARE(hd.bandwidth, 6000000);
    QCOMPARE(hd.averageBandwidth, std::optional<qint64>(4000000));
    QCOMPARE(hd.resolution, QSize(1920, 1080));
    QCOMPARE(hd.codecs, QStringLiteral("avc1.640028,mp4a.40.2"));
    QCOMPARE(hd.audioGroup, QStringLiteral("aac"));
    QCOMPARE(hd.subtitlesGroup, QStringLiteral("subs"));
    // The variant URI is resolved against the master address, not the media base.
    QCOMPARE(hd.uri, QUrl("https://media.example/film/hls/v1080/index.m3u8"));
    QVERIFY(hd.hasVideo());
    // The second variant names only an audio codec and no resolution, and is expected to have no
    // video.
    QVERIFY(!master.variants[1].hasVideo());
    QVERIFY(!master.variants[1].averageBandwidth);

    QCOMPARE(master.renditions.size(), 4);
    const QList<Rendition> audio = master.renditionsOf(Rendition::Type::Audio, "aac");
    QCOMPARE(audio.size(), 2);
    QCOMPARE(audio[0].name, QStringLiteral("English, stereo")); // a comma inside quotes
    QVERIFY(audio[0].isDefault && audio[0].autoselect && !audio[1].isDefault);
    QCOMPARE(audio[1].uri, std::optional<QUrl>(QUrl("https://media.example/film/hls/audio/de.m3u8")));
    QCOMPARE(master.renditionsOf(Rendition::Type::Subtitles, "subs").size(), 1);
    // The closed-caption rendition carries no URI, so its optional URI is empty.
    QVERIFY(!master.renditionsOf(Rendition::Type::ClosedCaptions, "cc").first().uri);
}

void TestPlaylists::refusesMalformedPlaylists_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("where");

    // An empty input is refused as NotAPlaylist with a message mentioning "empty"; text without
    // the header is refused with a message naming #EXTM3U.
    QTest::addRow("empty") << QByteArray() << ErrorCode::NotAPlaylist << "empty";
    QTest::addRow("html page") << QByteArray("<html><body>Not found</body></html>") << ErrorCode::NotAPlaylist
                               << "#EXTM3U";
    // Line numbers in the messages count from 1, starting at the #EXTM3U line.
    QTest::addRow("duration not a number")
        << QByteArray("#EXTM3U\n#EXTINF:abc,\nseg.ts\n") << ErrorCode::Malformed << "line 2";
    QTest::addRow("negative duration")
        << QByteArray("#EXTM3U\n#EXTINF:-4,\nseg.ts\n") << ErrorCode::Malformed << "line 2";
    QTest::addRow("segment without EXTINF")
        << QByteArray("#EXTM3U\n#EXT-X-TARGETDURATION:4\nseg.ts\n") << ErrorCode::Malformed << "line 3";
    QTest::addRow("EXTINF at the end")
        << QByteArray("#EXTM3U\n#EXTINF:4,\n") << ErrorCode::Malformed << "without a URI";
    QTest::addRow("variant without BANDWIDTH")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\nv.m3u8\n") << ErrorCode::Malformed
        << "BANDWIDTH";
    QTest::addRow("variant without URI")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n") << ErrorCode::Malformed << "URI";
    QTest::addRow("unterminated quote")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1\nv.m3u8\n")
        << ErrorCode::Malformed << "line 2";
    QTest::addRow("byte range without offset, nothing before")
        << QByteArray("#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:100\na.ts\n") << ErrorCode::Malformed
        << "line 4";
    QTest::addRow("byte range without offset after another resource") << QByteArray(
        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n#EXTINF:4,\n#EXT-X-BYTERANGE:100\nb.ts\n")
                                                                      << ErrorCode::Malformed << "line 7";
    // An IV of two bytes is refused; the full-length IV in the media rows is accepted.
    QTest::addRow("short IV") << QByteArray(
        "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0102\n#EXTINF:4,\na.ts\n")
                              << ErrorCode::Malformed << "IV";
    QTest::addRow("key without URI") << QByteArray("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:4,\na.ts\n")
                                     << ErrorCode::Malformed << "URI";
    // Variant tags and segment tags in one text are refused as a mix.
    QTest::addRow("master and media tags mixed")
        << QByteArray("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:4,\na.ts\n")
        << ErrorCode::Malformed << "mixes";
    QTest::addRow("unknown rendition type") << QByteArray(
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=SMELL,GROUP-ID=\"a\",NAME=\"b\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n")
                                            << ErrorCode::Malformed << "line 2";
}

void TestPlaylists::refusesMalformedPlaylists()
{
    QFETCH(QByteArray, text);
    QFETCH(ErrorCode, code);
    QFETCH(QString, where);
    // parsePlaylist picks the playlist kind itself; any row that parses without throwing fails the
    // test.
    try {
        parsePlaylist(text, base);
        QFAIL("a malformed playlist was accepted");
    } catch (const HlsError &e) {
        QCOMPARE(e.code(), code);
        QVERIFY2(e.message().contains(where), qPrintable(e.message()));
    }
}

void TestPlaylists::tellsWhatCannotBeKeptOffline_data()
{
    QTest::addColumn<QByteArray>("text");
    // The int column holds 0 for a playable playlist or an ErrorCode cast to int, so the success
    // case needs no extra enum value.
    QTest::addColumn<int>("code"); // 0: playable

    const QByteArray head = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
    QTest::addRow("vod") << head + "#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n" << 0;
    // A VOD type counts as finished even without an end list, while an open EVENT below is treated
    // as live.
    QTest::addRow("vod type without end list") << head + "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\na.ts\n" << 0;
    QTest::addRow("aes-128") << head
            + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n"
                             << 0;
    QTest::addRow("live") << head + "#EXTINF:4,\na.ts\n" << int(ErrorCode::LiveProgramme);
    QTest::addRow("event still open") << head + "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:4,\na.ts\n"
                                      << int(ErrorCode::LiveProgramme);
    QTest::addRow("sample-aes") << head
            + "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n"
                                << int(ErrorCode::UnsupportedEncryption);
    QTest::addRow("sample-aes-ctr") << head
            + "#EXT-X-KEY:METHOD=SAMPLE-AES-CTR,URI=\"k\"\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n"
                                    << int(ErrorCode::UnsupportedEncryption);
    // A key format makes the key unsupported even with the AES-128 method.
    QTest::addRow("aes-128 with a key format") << head
            + "#EXT-X-KEY:METHOD=AES-128,URI=\"skd://x\",KEYFORMAT=\"com.vendor.drm\"\n"
              "#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n"
                                               << int(ErrorCode::UnsupportedEncryption);
    // The text parses, but an empty segment list is refused by requirePlayableOffline as
    // Malformed.
    QTest::addRow("no segments") << head + "#EXT-X-ENDLIST\n" << int(ErrorCode::Malformed);
}

void TestPlaylists::tellsWhatCannotBeKeptOffline()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    try {
        // Reaching the comparison means no throw, which only the rows with code 0 expect.
        requirePlayableOffline(parseMediaPlaylist(text, base));
        QCOMPARE(0, code);
    } catch (const HlsError &e) {
        QCOMPARE(int(e.code()), code);
        QVERIFY(!e.message().isEmpty());
    }
}

void TestPlaylists::readsWhatFfmpegWrites_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("feature");
    // An empty feature means no byte ranges, no init section and no key are expected.
    QTest::addRow("mpeg-ts") << "ts/index.m3u8"
                             << "";
    QTest::addRow("fragmented mp4") << "fmp4/index.m3u8"
                                    << "map";
    QTest::addRow("single file with byte ranges") << "single/index.m3u8"
                                                  << "ranges";
    QTest::addRow("aes-128") << "aes/index.m3u8"
                             << "key";
    QTest::addRow("variant stream") << "master/stream_0.m3u8"
                                    << "";
}

void TestPlaylists::readsWhatFfmpegWrites()
{
    QFETCH(QString, file);
    QFETCH(QString, feature);
    const QString path = QDir(mediaDir()).filePath(file);
    const QUrl url = QUrl::fromLocalFile(path);
    const MediaPlaylist p = parseMediaPlaylist(readFile(path), url);
    requirePlayableOffline(p);
    // Every fixture is expected to hold three segments totalling about 6 s, within 0.2 s.
    QCOMPARE(p.segments.size(), 3);
    QVERIFY(std::abs(p.duration() - 6.0) < 0.2);

    // Byte ranges are expected to be contiguous from 0; the running end must stay within the
    // file's size.
    qint64 nextOffset = 0;
    for (const Segment &s : p.segments) {
        // Each segment (or its byte range) is really there, and so is its init section and key.
        QFileInfo target(s.uri.toLocalFile());
        QVERIFY2(target.isFile(), qPrintable(s.uri.toString()));
        if (feature == QLatin1String("ranges")) {
            QVERIFY(s.byteRange);
            QCOMPARE(s.byteRange->offset, nextOffset);
            nextOffset += s.byteRange->length;
            QVERIFY(nextOffset <= target.size());
        } else {
            QVERIFY(!s.byteRange);
        }
        QCOMPARE(bool(s.initSection), feature == QLatin1String("map"));
        if (s.initSection)
            QVERIFY(QFileInfo(s.initSection->uri.toLocalFile()).isFile());
        QCOMPARE(bool(s.key), feature == QLatin1String("key"));
        if (s.key) {
            // The key file's content and IV are fixed in the fixtures, so both are checked
            // exactly.
            QCOMPARE(readFile(s.key->uri.toLocalFile()), QByteArray("0123456789abcdef"));
            QCOMPARE(s.key->iv,
                std::optional<QByteArray>(QByteArray::fromHex("00112233445566778899aabbccddeeff")));
        }
    }

    const QString masterPath = QDir(mediaDir()).filePath("master/master.m3u8");
    const MasterPlaylist master = parseMasterPlaylist(readFile(masterPath), QUrl::fromLocalFile(masterPath));
    // The master fixture is expected to have three variants, with an audio-only third one and one
    // audio rendition in "group_aud".
    QCOMPARE(master.variants.size(), 3);
    QCOMPARE(master.variants[0].resolution, QSize(320, 180));
    QVERIFY(!master.variants[2].hasVideo());
    QCOMPARE(master.renditionsOf(Rendition::Type::Audio, "group_aud").size(), 1);
}

void TestPlaylists::writtenPlaylistsReadBackTheSame_data()
{
    // Reuses the media rows; only the text column is read here and the expected column goes
    // unused.
    readsMediaPlaylists_data();
}

void TestPlaylists::writtenPlaylistsReadBackTheSame()
{
    QFETCH(QByteArray, text);
    const MediaPlaylist original = parseMediaPlaylist(text, base);
    // Only segments, endList and mediaSequence are compared after the round trip.
    const MediaPlaylist again = parseMediaPlaylist(writeMediaPlaylist(original), base);
    QCOMPARE(again.segments, original.segments);
    QCOMPARE(again.endList, original.endList);
    QCOMPARE(again.mediaSequence, original.mediaSequence);

    // Relative names stay relative in what we write: a package never names its own location.
    MediaPlaylist local = original;
    // Rewrites every URI to a bare relative name; init sections lose their byte range in the
    // process.
    for (int i = 0; i < local.segments.size(); ++i) {
        Segment &s = local.segments[i];
        s.uri = QUrl(QStringLiteral("seg%1.ts").arg(i));
        if (s.initSection)
            s.initSection = InitSection {QUrl(QStringLiteral("init%1.mp4").arg(i)), std::nullopt};
        if (s.key)
            s.key->uri = QUrl(QStringLiteral("key%1.key").arg(i));
    }
    const QByteArray written = writeMediaPlaylist(local);
    QVERIFY(!written.contains("https:"));
    // Read against a local base, the written relative name resolves beside that base: seg0.ts next
    // to /p/v0/index.m3u8.
    QCOMPARE(parseMediaPlaylist(written, QUrl::fromLocalFile("/p/v0/index.m3u8")).segments.first().uri,
        QUrl::fromLocalFile("/p/v0/seg0.ts"));
}

void TestPlaylists::refusesWhatIsTooLarge_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QUrl>("baseUrl");
    QTest::addColumn<QString>("where");

    auto segments = [](int count) {
        QByteArray text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
        for (int i = 0; i < count; ++i)
            text += "#EXTINF:2,\ns" + QByteArray::number(i) + ".ts\n";
        return text;
    };
    QTest::addRow("larger than a film's playlist")
        << segments(1) + QByteArray(maxPlaylistBytes, '#') << base << "larger than 8 MB";
    QTest::addRow("more segments than a film needs")
        << segments(maxSegmentsPerPlaylist + 1) << base << "segments";
    QByteArray master = "#EXTM3U\n";
    // maxMasterEntries renditions plus one variant give one entry more than the limit.
    for (int i = 0; i < maxMasterEntries; ++i)
        master += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"" + QByteArray::number(i)
            + "\",URI=\"a.m3u8\"\n";
    QTest::addRow("more renditions than a master holds")
        << master + "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nv.m3u8\n"
        << base << "variants and renditions";
    // Short names, each resolved against a base address of 2,000 characters.
    QTest::addRow("addresses that grow past the limit once resolved")
        << segments(9000) << QUrl("https://media.example/" + QString(2000, u'd') + "/index.m3u8")
        << "characters";
    // 5400 segments of 2 s is three hours, and must parse without tripping any limit.
    QTest::addRow("a film's playlist passes") << segments(5400) + "#EXT-X-ENDLIST\n" << base << QString();
}

void TestPlaylists::refusesWhatIsTooLarge()
{
    QFETCH(QByteArray, text);
    QFETCH(QUrl, baseUrl);
    QFETCH(QString, where);
    try {
        // A success is only allowed for the row with no expected message, and that row must yield
        // its 5400 segments.
        const Playlist playlist = parsePlaylist(text, baseUrl);
        QVERIFY2(where.isEmpty(), "a playlist past a limit was read");
        QCOMPARE(playlist.media->segments.size(), 5400);
    } catch (const HlsError &e) {
        QCOMPARE(e.code(), ErrorCode::TooLarge);
        // A throw in the passing row fails here because where is empty.
        QVERIFY2(!where.isEmpty() && e.message().contains(where), qPrintable(e.message()));
    }
}

void TestPlaylists::inspectionGivesVariantsAndDuration()
{
    const QUrl masterUrl("https://media.example/film/hls/master.m3u8");
    const MasterPlaylist master
        = parseMasterPlaylist("#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"a.m3u8\"\n"
                              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"en\",URI=\"s.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=6000000,AVERAGE-BANDWIDTH=4000000,RESOLUTION="
                              "1920x1080,AUDIO=\"a\"\nhd.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\na.m3u8\n",
            masterUrl);
    // Segment durations 6 and 4.5 add up to the 10.5 s expected below.
    const QByteArray media = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\n0.ts\n#EXTINF:4.5,\n1.ts\n";

    AssetInfo info = assetInfo(master, parseMediaPlaylist(media + "#EXT-X-ENDLIST\n", masterUrl));
    QCOMPARE(info.variants.size(), 2);
    // peakBitRate follows BANDWIDTH and averageBitRate follows AVERAGE-BANDWIDTH, as doubles.
    QCOMPARE(info.variants[0].peakBitRate, 6000000.0);
    QCOMPARE(info.variants[0].averageBitRate, std::optional<double>(4000000.0));
    QCOMPARE(info.variants[0].presentationSize, QSize(1920, 1080));
    QVERIFY(info.variants[0].hasVideo);
    QVERIFY(!info.variants[1].hasVideo);
    QCOMPARE(info.duration, 10.5);
    // The two renditions give two media selections.
    QCOMPARE(info.mediaSelections.size(), 2);

    // The same segments without an end list give an infinite duration.
    info = assetInfo(master, parseMediaPlaylist(media, masterUrl));
    QVERIFY(std::isinf(info.duration)); // still live: no size can be estimated
}

QTEST_GUILESS_MAIN(TestPlaylists)
#include "tst_playlists.moc"
