/*
 * Tests the track rules over track lists shaped like mpv's. chooseTracks picks the starting audio
 * and subtitles from the tracks, a remembered per-film TrackChoice and the viewer's languages.
 * tracksFromTrackList and describeTracks turn mpv property maps into MediaTracks named after
 * master-playlist renditions, which packageRenditions reads from a package. trackLabel names a
 * track for the menu, and TrackChoices keeps one choice per film in a JSON file.
 */
#include "MediaTracks.h"
#include "PlayerTracks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;
using Kind = MediaTrack::Kind;

// These declarations let the types be used as data-driven columns with QTest::addColumn and
// QFETCH.
Q_DECLARE_METATYPE(MediaTrack)
Q_DECLARE_METATYPE(std::optional<TrackChoice>)
Q_DECLARE_METATYPE(TrackSelection)

// Which tracks a film starts with and what the menu calls them: the rules on their own, over
// track lists shaped like mpv's, and the master playlists they are named from.
class TestMediaTracks : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startingTracks_data();
    void startingTracks();
    void tracksTakeTheirRenditionsNames();
    void subtitleRenditionsAreReadFromThePackage();
    void labels_data();
    void labels();
    void choicesAreRememberedPerFilmAndABadFileIsSetAside();
};

namespace {

// Field order, as the rows below use it: kind, id, name, language, isDefault, forced, selected.
MediaTrack audio(qint64 id, const QString &name, const QString &language, bool isDefault = false)
{
    return {Kind::Audio, id, name, language, isDefault, false, false, {}};
}

MediaTrack subtitles(
    qint64 id, const QString &name, const QString &language, bool forced = false, bool isDefault = false)
{
    return {Kind::Subtitles, id, name, language, isDefault, forced, false, {}};
}

// The sample film: English (the default) and German sound; English, German and forced English
// subtitles.
QList<MediaTrack> sampleFilm()
{
    // Ids count per kind, so audio 1 and subtitles 1 are different tracks.
    return {audio(1, "English", "en", true), audio(2, "Deutsch", "de"), subtitles(1, "English", "en"),
        subtitles(2, "Deutsch", "de"), subtitles(3, "English (Forced)", "en", true)};
}

// Creates missing parent folders. A failed open records a test failure but returns only from this
// helper.
void write(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

} // namespace

void TestMediaTracks::startingTracks_data()
{
    QTest::addColumn<QList<MediaTrack>>("tracks");
    QTest::addColumn<std::optional<TrackChoice>>("remembered");
    QTest::addColumn<QStringList>("languages");
    QTest::addColumn<TrackSelection>("expected");

    const auto film = sampleFilm();
    const std::optional<TrackChoice> none;
    // TrackSelection holds {audio id, subtitles id}. For "en-US", the default English sound comes
    // with the forced English subtitles (3).
    QTest::addRow("default sound, forced subtitles of its language")
        << film << none << QStringList {"en-US"} << TrackSelection {1, 3};
    // The sound stays the default English; German subtitles (2) are chosen for the German viewer.
    QTest::addRow("a German viewer hears the default and reads German")
        << film << none << QStringList {"de-DE", "de"} << TrackSelection {1, 2};
    // A remembered "no subtitles" also suppresses the forced track.
    QTest::addRow("remembered German sound without subtitles shows no forced English")
        << film << std::optional(TrackChoice {"Deutsch", "de", std::nullopt, {}}) << QStringList {"en"}
        << TrackSelection {2, std::nullopt};
    QTest::addRow("remembered subtitles")
        << film << std::optional(TrackChoice {"English", "en", QString("Deutsch"), "de"})
        << QStringList {"en"} << TrackSelection {1, 2};
    // Neither French track exists, so the result is the same as the first row's {1, 3}.
    QTest::addRow("remembered tracks that are gone fall back to the defaults")
        << film << std::optional(TrackChoice {"Français", "fr", QString("Français"), "fr"})
        << QStringList {"en"} << TrackSelection {1, 3};

    QList<MediaTrack> noDefault = film;
    noDefault[0].isDefault = false;
    // With no default sound, German (2) matches the viewer, and no subtitles are chosen.
    QTest::addRow("without a default, the viewer's language")
        << noDefault << none << QStringList {"de"} << TrackSelection {2, std::nullopt};
    // Neither track is default or in Japanese, so mpv's own selection, track 2, is kept.
    QTest::addRow("without a default or the viewer's language, what mpv chose") << QList<MediaTrack> {
        audio(1, "English", "en"), [] {
            auto t = audio(2, "Deutsch", "de");
            t.selected = true;
            return t;
        }()} << none << QStringList {"ja"} << TrackSelection {2, std::nullopt};

    QList<MediaTrack> defaultSubtitles = film;
    // Index 3 is the German subtitles; marking them default shows them even for an English viewer.
    defaultSubtitles[3].isDefault = true;
    QTest::addRow("default subtitles show")
        << defaultSubtitles << none << QStringList {"en"} << TrackSelection {1, 2};
    // A single track with no name or language is still chosen.
    QTest::addRow("a film with one muxed track") << QList<MediaTrack> {audio(1, {}, {})} << none
                                                 << QStringList {"en"} << TrackSelection {1, std::nullopt};
    // No tracks give an empty selection.
    QTest::addRow("nothing at all") << QList<MediaTrack> {} << none << QStringList {"en"}
                                    << TrackSelection {};
}

void TestMediaTracks::startingTracks()
{
    QFETCH(QList<MediaTrack>, tracks);
    QFETCH(std::optional<TrackChoice>, remembered);
    QFETCH(QStringList, languages);
    QFETCH(TrackSelection, expected);

    const TrackSelection selection = chooseTracks(tracks, remembered, languages);
    QCOMPARE(selection.audio, expected.audio);
    QCOMPARE(selection.subtitles, expected.subtitles);
}

void TestMediaTracks::tracksTakeTheirRenditionsNames()
{
    // As mpv reports the sample film: languages on the audio, every audio track "default", the
    // subtitle files with the titles they were added with, but no forced flag.
    const QVariantList trackList {
        QVariantMap {{"id", 1}, {"type", "video"}, {"default", true}, {"selected", true}},
        QVariantMap {{"id", 1}, {"type", "audio"}, {"lang", "en"}, {"default", true}, {"selected", true}},
        QVariantMap {{"id", 2}, {"type", "audio"}, {"lang", "de"}, {"default", true}},
        QVariantMap {{"id", 3}, {"type", "audio"}, {"lang", "en"}, {"default", true}},
        QVariantMap {{"id", 1}, {"type", "sub"}, {"title", "English (Forced)"}, {"lang", "en"},
            {"external-filename", "/p/subtitles3/subtitles.vtt"}},
    };
    const QList<PackageRendition> renditions {
        {Kind::Audio, "English", "en", true, false, {}},
        {Kind::Audio, "Deutsch", "de", false, false, {}},
        {Kind::Audio, "Commentary", "en", false, false, {}},
        {Kind::Subtitles, "English (Forced)", "en", false, true, "/p/subtitles3/subtitles.vtt"},
    };
    // The video entry is dropped, leaving three audio tracks and one subtitle track. mpv marks
    // every audio track default; only the rendition marked default keeps that flag. Track 1 keeps
    // mpv's selected flag.
    const QList<MediaTrack> tracks = describeTracks(tracksFromTrackList(trackList), renditions);
    QCOMPARE(tracks.size(), 4);
    QCOMPARE(tracks[0], (MediaTrack {Kind::Audio, 1, "English", "en", true, false, true, {}}));
    QCOMPARE(tracks[1], (MediaTrack {Kind::Audio, 2, "Deutsch", "de", false, false, false, {}}));
    // Two renditions in one language keep their playlist order.
    QCOMPARE(tracks[2].name, QStringLiteral("Commentary"));
    QVERIFY(!tracks[2].isDefault);
    // The subtitle rendition has the same path as the track's external-filename, and the track
    // comes out forced although mpv gave no forced flag.
    QVERIFY(tracks[3].forced);
    QCOMPARE(tracks[3].kind, Kind::Subtitles);
}

void TestMediaTracks::subtitleRenditionsAreReadFromThePackage()
{
    QTemporaryDir dir;
    // The stream references audio group "a" and subtitle group "s". The French audio is in group
    // "other", and the Italian subtitles point to a folder that does not exist.
    write(dir.filePath("master.m3u8"),
        "#EXTM3U\n#EXT-X-VERSION:7\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,URI=\"audio1/"
        "index.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"other\",LANGUAGE=\"fr\",NAME=\"Français\",URI=\"audio9/"
        "index.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"de\",NAME=\"Deutsch\",URI=\"subtitles1/"
        "index.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",NAME=\"Signs\",FORCED=YES,"
        "URI=\"subtitles2/index.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"it\",NAME=\"Italiano\",URI=\"missing/"
        "index.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=900000,AUDIO=\"a\",SUBTITLES=\"s\"\nvideo/index.m3u8\n");
    const QByteArray playlist
        = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\none.vtt\n#EXTINF:4,\ntwo.vtt\n#EXT-X-ENDLIST\n";
    write(dir.filePath("subtitles1/index.m3u8"), playlist);
    write(dir.filePath("subtitles1/one.vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nEins\n");
    write(dir.filePath("subtitles1/two.vtt"),
        "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n00:00:04.000 --> 00:00:06.000\nZwei\n");
    write(dir.filePath("subtitles2/index.m3u8"),
        "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:8,\nsigns.vtt\n#EXT-X-ENDLIST\n");
    write(dir.filePath("subtitles2/signs.vtt"), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nEXIT\n");

    const QList<PackageRendition> renditions = packageRenditions(dir.filePath("master.m3u8"));
    QCOMPARE(renditions.size(), 3); // the other group's audio and the unreadable subtitles are left out
    QCOMPARE(renditions[0], (PackageRendition {Kind::Audio, "English", "en", true, false, {}}));
    QCOMPARE(renditions[1].name, QStringLiteral("Deutsch"));
    // Two segments become one in-memory source: the X-TIMESTAMP-MAP header of the second is
    // dropped, and each cue is followed by a blank line.
    QCOMPARE(renditions[1].subtitleSource,
        QStringLiteral("memory://WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nEins\n\n00:00:04.000 --> "
                       "00:00:06.000\nZwei\n\n"));
    QVERIFY(renditions[2].forced);
    // A single segment is referred to by its file path instead.
    QCOMPARE(renditions[2].subtitleSource, dir.filePath("subtitles2/signs.vtt"));

    // A media playlist holds no renditions, and a missing file gives none either.
    QVERIFY(packageRenditions(dir.filePath("subtitles1/index.m3u8")).isEmpty());
    QVERIFY(packageRenditions(dir.filePath("nothing.m3u8")).isEmpty());
}

void TestMediaTracks::labels_data()
{
    QTest::addColumn<MediaTrack>("track");
    QTest::addColumn<QString>("label");
    // Rows show the rule: a name that is the language's own name stands alone; a different name
    // gets the English language name in brackets; with no name, the language name is used; with
    // neither, "Track" and the id; an unknown language code adds nothing.
    QTest::addRow("name says the language") << audio(1, "Deutsch", "de") << "Deutsch";
    QTest::addRow("name in English") << audio(1, "English", "en-GB") << "English";
    QTest::addRow("name and language") << audio(1, "Commentary", "en") << "Commentary (English)";
    QTest::addRow("language only") << audio(1, {}, "de") << "German";
    QTest::addRow("neither") << audio(4, {}, {}) << "Track 4";
    QTest::addRow("unknown language") << audio(1, "Klingon", "tlh-x") << "Klingon";
}

void TestMediaTracks::labels()
{
    QFETCH(MediaTrack, track);
    QFETCH(QString, label);
    QCOMPARE(trackLabel(track), label);
}

void TestMediaTracks::choicesAreRememberedPerFilmAndABadFileIsSetAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Support/TrackChoices.json");
    const TrackChoice german {"Deutsch", "de", QString("English"), "en"};
    const TrackChoice off {"English", "en", std::nullopt, {}};
    // Nothing is stored yet, and the Support folder does not exist; save must create it.
    QVERIFY(!TrackChoices::load(path, "film-a"));
    QVERIFY(TrackChoices::save(path, "film-a", german));
    // Saving film-b keeps film-a's entry.
    QVERIFY(TrackChoices::save(path, "film-b", off));
    QCOMPARE(TrackChoices::load(path, "film-a"), std::optional(german));
    QCOMPARE(TrackChoices::load(path, "film-b"), std::optional(off));

    // An unreadable file gives no choice and is kept beside the store as ".corrupt"; saving then
    // works again.
    write(path, "{not json");
    QVERIFY(!TrackChoices::load(path, "film-a"));
    QVERIFY(QFile::exists(path + ".corrupt"));
    QVERIFY(TrackChoices::save(path, "film-b", german));
    QCOMPARE(TrackChoices::load(path, "film-b"), std::optional(german));
}

QTEST_GUILESS_MAIN(TestMediaTracks)
#include "tst_mediatracks.moc"
