/*
 * Builds, with ffmpeg, a fixed set of HLS test programmes and banner images under one folder, and
 * marks the folder with a stamp of the format version and length. ensure() returns at once when
 * the stamp matches. Otherwise it builds into a sibling folder named with the process id: the
 * programmes are encoded in parallel, then the banners, and the stamp is written last. The
 * finished folder is then renamed into place. For each programme, every picture size gets a video
 * rendition, each alternate language gets a tone-only audio rendition, and subtitles are written
 * as text. After that, writeMaster measures the real segment sizes to state bandwidths. Failure
 * exceptions carry errors up to ensure(), which returns their message; an empty string means the
 * folder is ready.
 */
#include "MediaLibrary.h"

#include "Catalogue.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <future>
#include <optional>
#include <vector>

namespace orvane::localservice::media {

namespace {

constexpr int fps = 24;
// Both values feed the keyframe interval: 24 × 2 = 48 frames, so each 2-second segment starts on a
// keyframe.
constexpr int segmentSeconds = 2;
constexpr auto videoCodec = "avc1.4d401e"; // H.264 main profile, level 3.0, as encoded below
constexpr auto audioCodec = "mp4a.40.2";

struct Picture
{
    int width;
    int height;
    int kbps;
};
// Rendition folders are named by height (video/360, video/270, video/180). kbps sets both the
// target and the maximum rate, and the buffer is twice that.
const QList<Picture> pictures {{640, 360, 900}, {480, 270, 500}, {320, 180, 250}};

struct Language
{
    QString code;
    QString name;
    int frequency;
};

// A WebVTT rendition. A forced one carries only what must show whatever the viewer chose (signs,
// lines in another language): players show it on their own, never in their list of choices.
struct Subtitles
{
    Language language;
    bool forced = false;

    // An English forced rendition lives in "en-forced" and is listed as "English (Forced)".
    QString folder() const { return forced ? language.code + "-forced" : language.code; }
    QString name() const { return forced ? language.name + " (Forced)" : language.name; }
};

struct Programme
{
    QString id;
    int seconds;
    bool fmp4;
    // When this list has entries, the video is encoded silent and its first language is marked
    // DEFAULT=YES in the master playlist. audioOnlyVariant reads the first entry, so it needs this
    // list to have one.
    QList<Language> alternateAudio; // empty: sound muxed into each variant
    QList<Subtitles> subtitles;
    bool audioOnlyVariant;
    bool encrypted;
};

QList<Programme> programmes(Length length)
{
    const Language english {"en", "English", 440};
    const Language german {"de", "Deutsch", 660};
    QList<Programme> all {
        {demo::fmp4AssetId, 10, true, {english, german}, {{english}, {german}, {english, true}}, true, false},
        {demo::tsAssetId, 10, false, {}, {{english}}, false, false},
        {demo::aesAssetId, 10, false, {}, {}, false, true},
        {demo::filmAssetId, 60, true, {english, german}, {{english}, {german}}, false, false},
    };
    // A feature build keeps the same programmes and ids, and only replaces every length with
    // featureSeconds.
    if (length == Length::Feature) {
        for (auto &programme : all)
            programme.seconds = featureSeconds;
    }
    return all;
}

QByteArray completeStamp(Length length)
{
    // The stamp is the format version, plus " feature" for the long build. A change to either one
    // makes isComplete fail, which forces a rebuild.
    return QByteArray::number(formatVersion) + (length == Length::Feature ? " feature" : "");
}

struct Banner
{
    QString file;
    int seed;
};

QList<Banner> banners()
{
    // Fixed seeds give the same gradient pictures on every run.
    return {{"banner-night-harbour.png", 3}, {"banner-salt-roads.png", 11}, {"banner-paper-moons.png", 19},
        {"banner-last-orchard.png", 23}, {demo::filmBanner, 31}};
}

class Failure
{
public:
    QString message;
};

void run(const QString &workingDir, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // "-v error" keeps ffmpeg's output down to errors, "-nostdin" stops it from reading input, and
    // "-y" overwrites existing outputs.
    process.start(QStringLiteral("ffmpeg"), QStringList {"-v", "error", "-nostdin", "-y"} + arguments);
    if (!process.waitForStarted(10000))
        throw Failure {QStringLiteral("cannot run ffmpeg: %1").arg(process.errorString())};
    // ffmpeg gets 10 s to start and 5 minutes to finish. A timeout, a crash or a non-zero exit
    // throws, with the merged output as the message.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        throw Failure {QStringLiteral("ffmpeg failed in %1: %2")
                           .arg(workingDir, QString::fromLocal8Bit(process.readAll()).trimmed())};
    }
}

void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    // A short write counts as a failure, just like an open that fails.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        throw Failure {QStringLiteral("cannot write %1").arg(path)};
}

QString makeDir(const QString &path)
{
    // mkpath also succeeds when the folder already exists. Returning the path lets calls nest, as
    // in encodeVideo(makeDir(...)).
    if (!QDir().mkpath(path))
        throw Failure {QStringLiteral("cannot create %1").arg(path)};
    return path;
}

QStringList hlsOutput(const Programme &programme)
{
    // Produces a VOD playlist with 2-second segments. fmp4 writes init.mp4 plus seg000.m4s, and so
    // on; otherwise the segments are seg000.ts, and so on. The output names are relative to the
    // working folder.
    QStringList args {"-f", "hls", "-hls_time", QString::number(segmentSeconds), "-hls_playlist_type", "vod"};
    if (programme.fmp4)
        args << "-hls_segment_type"
             << "fmp4"
             << "-hls_fmp4_init_filename"
             << "init.mp4"
             << "-hls_segment_filename"
             << "seg%03d.m4s";
    else
        args << "-hls_segment_type"
             << "mpegts"
             << "-hls_segment_filename"
             << "seg%03d.ts";
    if (programme.encrypted)
        args << "-hls_key_info_file"
             << "keyinfo.txt";
    return args << "index.m3u8";
}

QStringList toneInput(int frequency, int seconds)
{
    // A beep each second over a steady tone: audible proof that sound plays and keeps time.
    return {"-f", "lavfi", "-i",
        QStringLiteral("sine=frequency=%1:beep_factor=2:sample_rate=48000:duration=%2")
            .arg(frequency)
            .arg(seconds)};
}

QStringList audioEncoding()
{
    return {"-c:a", "aac", "-b:a", "64k", "-ac", "2"};
}

void encodeVideo(const QString &dir, const Programme &programme, const Picture &picture)
{
    QStringList args {"-f", "lavfi", "-i",
        QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4")
            .arg(picture.width)
            .arg(picture.height)
            .arg(fps)
            .arg(programme.seconds)};
    // With muxed sound, input 1 is a 440 Hz tone; its audio is mapped next to input 0's video.
    const bool muxedSound = programme.alternateAudio.isEmpty();
    if (muxedSound)
        args << toneInput(440, programme.seconds) << "-map"
             << "0:v"
             << "-map"
             << "1:a";
    const QString rate = QString::number(picture.kbps) + "k";
    args << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-profile:v"
         << "main"
         << "-level"
         << "3.0"
         << "-pix_fmt"
         << "yuv420p"
         << "-b:v" << rate << "-maxrate" << rate << "-bufsize" << QString::number(picture.kbps * 2) + "k"
         << "-g" << QString::number(fps * segmentSeconds) << "-keyint_min"
         << QString::number(fps * segmentSeconds) << "-sc_threshold"
         << "0";
    // Without muxed sound, "-an" keeps the video renditions silent, because the sound then comes
    // from the separate audio renditions.
    if (muxedSound)
        args << audioEncoding();
    else
        args << "-an";
    if (programme.encrypted) {
        // A fixed key per programme keeps the generated bytes the same from run to run.
        const auto key = QCryptographicHash::hash(programme.id.toUtf8(), QCryptographicHash::Sha256).left(16);
        writeFile(dir + "/enc.key", key);
        writeFile(dir + "/keyinfo.txt", "enc.key\n" + (dir + "/enc.key").toUtf8() + "\n");
    }
    run(dir, args + hlsOutput(programme));
    // Only the key-info file is removed: enc.key stays next to the playlist, so its URI still
    // resolves.
    QFile::remove(dir + "/keyinfo.txt");
}

void encodeAudio(const QString &dir, const Programme &programme, const Language &language)
{
    run(dir, toneInput(language.frequency, programme.seconds) + audioEncoding() + hlsOutput(programme));
}

void writeSubtitles(const QString &dir, const Programme &programme, const Subtitles &subtitles)
{
    QByteArray cues = "WEBVTT\n\n";
    // One cue per segment length, so 10 seconds give cues 0–2 through 8–10. stamp(65) gives
    // "00:01:05.000".
    for (int second = 0; second < programme.seconds; second += segmentSeconds) {
        const auto stamp = [](int s) {
            return QStringLiteral("00:%1:%2.000")
                .arg(s / 60, 2, 10, QChar('0'))
                .arg(s % 60, 2, 10, QChar('0'));
        };
        cues += QStringLiteral("%1 --> %2\n%3 subtitle at %4 s\n\n")
                    .arg(stamp(second), stamp(second + segmentSeconds), subtitles.name())
                    .arg(second)
                    .toUtf8();
    }
    writeFile(dir + "/subtitles.vtt", cues);
    // A playlist with a single segment that spans the whole programme, so the target duration
    // equals the programme's length.
    writeFile(dir + "/index.m3u8",
        QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:%1.000,\nsubtitles.vtt\n#EXT-X-ENDLIST\n")
            .arg(programme.seconds)
            .toUtf8());
}

struct Rates
{
    qint64 peak = 0;
    qint64 average = 0;
};

// Peak and average bit rates of a media playlist, from its segments' real sizes.
Rates measure(const QString &dir)
{
    QFile playlist(dir + "/index.m3u8");
    if (!playlist.open(QIODevice::ReadOnly))
        throw Failure {QStringLiteral("no playlist in %1").arg(dir)};
    Rates rates;
    // A duration of -1 means no #EXTINF is pending, so a URI line counts only after a positive
    // #EXTINF. For example, a 2.0 s segment of 250000 bytes gives 1000000 bit/s as a peak
    // candidate. The average is all bits divided by all seconds.
    double duration = -1, total = 0;
    qint64 bytes = 0;
    for (const auto &line : QString::fromUtf8(playlist.readAll()).split(u'\n')) {
        if (line.startsWith("#EXTINF:")) {
            duration = line.mid(8).section(u',', 0, 0).toDouble();
        } else if (!line.isEmpty() && !line.startsWith(u'#') && duration > 0) {
            const auto size = QFileInfo(dir + "/" + line.trimmed()).size();
            rates.peak = std::max(rates.peak, qint64(size * 8 / duration));
            bytes += size;
            total += duration;
            duration = -1;
        }
    }
    if (total <= 0)
        throw Failure {QStringLiteral("no segments in %1").arg(dir)};
    rates.average = qint64(bytes * 8 / total);
    return rates;
}

void writeMaster(const QString &hls, const Programme &programme)
{
    // fMP4 programmes declare version 7 and transport-stream ones version 3.
    QString master = "#EXTM3U\n#EXT-X-VERSION:" + QString::number(programme.fmp4 ? 7 : 3) + "\n";
    master += "#EXT-X-INDEPENDENT-SEGMENTS\n";
    Rates audio;
    for (const auto &language : programme.alternateAudio) {
        // The audio peak and average take the highest value across the languages, because any
        // language may play alongside a video variant.
        const auto rates = measure(hls + "/audio/" + language.code);
        audio.peak = std::max(audio.peak, rates.peak);
        audio.average = std::max(audio.average, rates.average);
        master += QStringLiteral(
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"%1\",NAME=\"%2\",DEFAULT=%3,"
            "AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/%1/index.m3u8\"\n")
                      .arg(language.code, language.name,
                          &language == &programme.alternateAudio.first() ? "YES" : "NO");
    }
    for (const auto &subtitles : programme.subtitles)
        master += QStringLiteral("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"%1\",NAME=\"%2\","
                                 "DEFAULT=NO,AUTOSELECT=YES,FORCED=%3,URI=\"subs/%4/index.m3u8\"\n")
                      .arg(subtitles.language.code, subtitles.name(), subtitles.forced ? "YES" : "NO",
                          subtitles.folder());
    QString groups;
    if (!programme.alternateAudio.isEmpty())
        groups += ",AUDIO=\"audio\"";
    if (!programme.subtitles.isEmpty())
        groups += ",SUBTITLES=\"subs\"";
    // Each video variant's figures have the audio added. For example, a video peak of 950000 plus
    // an audio peak of 70000 gives BANDWIDTH=1020000.
    for (const auto &picture : pictures) {
        const auto rates = measure(hls + "/video/" + QString::number(picture.height));
        master += QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=%1,AVERAGE-BANDWIDTH=%2,RESOLUTION=%3x%4,"
                                 "FRAME-RATE=%5.000,CODECS=\"%6,%7\"%8\nvideo/%4/index.m3u8\n")
                      .arg(rates.peak + audio.peak)
                      .arg(rates.average + audio.average)
                      .arg(picture.width)
                      .arg(picture.height)
                      .arg(fps)
                      .arg(videoCodec, audioCodec, groups);
    }
    if (programme.audioOnlyVariant) {
        // The audio-only variant points at the first language's playlist and states only the audio
        // rates.
        const auto &language = programme.alternateAudio.first();
        master += QStringLiteral(
            "#EXT-X-STREAM-INF:BANDWIDTH=%1,AVERAGE-BANDWIDTH=%2,CODECS=\"%3\",AUDIO=\"audio\"\n"
            "audio/%4/index.m3u8\n")
                      .arg(audio.peak)
                      .arg(audio.average)
                      .arg(audioCodec, language.code);
    }
    writeFile(hls + "/master.m3u8", master.toUtf8());
}

void generateProgramme(const QString &root, const Programme &programme)
{
    // The layout is assets/ID/hls with video/HEIGHT, audio/CODE and subs/FOLDER below it. The
    // master playlist is written last because it reads the renditions' segments.
    const auto hls = makeDir(root + "/assets/" + programme.id + "/hls");
    for (const auto &picture : pictures)
        encodeVideo(makeDir(hls + "/video/" + QString::number(picture.height)), programme, picture);
    for (const auto &language : programme.alternateAudio)
        encodeAudio(makeDir(hls + "/audio/" + language.code), programme, language);
    for (const auto &subtitles : programme.subtitles)
        writeSubtitles(makeDir(hls + "/subs/" + subtitles.folder()), programme, subtitles);
    writeMaster(hls, programme);
}

// Each banner is a single 1600×900 frame, saved under the banner's file name.
void generateBanner(const QString &dir, const Banner &banner)
{
    // A still of soft colour: the card prints the title below it, so the picture carries no text.
    run(dir,
        {"-f", "lavfi", "-i",
            QStringLiteral("gradients=s=1600x900:n=4:seed=%1:speed=0.0001:duration=0.1").arg(banner.seed),
            "-frames:v", "1", banner.file});
}

} // namespace

QStringList assetIds()
{
    QStringList ids;
    // The short list gives the ids; a feature build uses the same ids.
    for (const auto &programme : programmes(Length::Short))
        ids.append(programme.id);
    return ids;
}

QStringList imageNames()
{
    QStringList names;
    for (const auto &banner : banners())
        names.append(banner.file);
    return names;
}

bool isComplete(const QString &dir, Length length)
{
    QFile file(dir + "/.complete");
    // A missing stamp file, or one whose trimmed content differs from the expected stamp, means
    // incomplete.
    return file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == completeStamp(length);
}

QString ensure(const QString &dir, Length length)
{
    if (isComplete(dir, length))
        return {};
    // ffmpeg runs inside each output folder: every path it is given must be absolute.
    const QString work
        = QDir(dir).absolutePath() + ".partial-" + QString::number(QCoreApplication::applicationPid());
    // Removes anything left in a work folder of the same name.
    QDir(work).removeRecursively();
    try {
        makeDir(work);
        // One encoder leaves a core idle while its test pattern is drawn: the programmes are
        // made side by side, each in its own folder. get() waits for every one before a failure
        // leaves, so nothing still writes into the folder that is then removed.
        std::vector<std::future<void>> made;
        // Each thread gets its own copy of the programme. work is captured by reference, which
        // holds because every future is waited on before this block ends.
        for (const auto &programme : programmes(length))
            made.push_back(
                std::async(std::launch::async, [&work, programme] { generateProgramme(work, programme); }));
        std::optional<Failure> failed;
        // Every future is waited on; only the first Failure is kept, and any later ones are
        // dropped.
        for (auto &one : made) {
            try {
                one.get();
            } catch (const Failure &failure) {
                if (!failed)
                    failed = failure;
            }
        }
        if (failed)
            throw *failed;
        // Banners are made one after another, once every programme has succeeded.
        const auto images = makeDir(work + "/images");
        for (const auto &banner : banners())
            generateBanner(images, banner);
        // The stamp is written last, so a build cut short never passes isComplete.
        writeFile(work + "/.complete", completeStamp(length) + "\n");
    } catch (const Failure &failure) {
        QDir(work).removeRecursively();
        return failure.message;
    }
    // Another process may have finished first; its folder is as good as ours.
    if (isComplete(dir, length)) {
        QDir(work).removeRecursively();
        return {};
    }
    // An incomplete folder is first renamed aside under a process-specific name and then deleted,
    // so the rename that follows finds the name free.
    if (QFileInfo::exists(dir)) {
        const QString stale = dir + ".stale-" + QString::number(QCoreApplication::applicationPid());
        if (!QDir().rename(dir, stale)) {
            QDir(work).removeRecursively();
            return QStringLiteral("cannot move the incomplete %1 aside").arg(dir);
        }
        QDir(stale).removeRecursively();
    }
    if (!QDir().rename(work, dir)) {
        QDir(work).removeRecursively();
        // A failed rename still counts as success when another process has meanwhile put a
        // complete folder in place.
        return isComplete(dir, length) ? QString() : QStringLiteral("cannot move the media into %1").arg(dir);
    }
    return {};
}

} // namespace orvane::localservice::media
