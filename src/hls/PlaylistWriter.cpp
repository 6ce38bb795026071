/*
 * Turns parsed HLS master and media playlists back into UTF-8 M3U8 text. Small helpers format
 * quoted values, URIs, byte ranges and key methods, and appendLine ends every line with a newline.
 * The master writer emits every EXT-X-MEDIA rendition line first, then each variant's
 * EXT-X-STREAM-INF line followed by its URI. The media writer first scans the segments to raise
 * the declared version and target duration, then writes the header tags and each segment,
 * repeating EXT-X-MAP and EXT-X-KEY only when they differ from the previous segment's.
 */
#include "Playlist.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace orvane::hls {

namespace {

// Quoted attribute values cannot hold quotes or line breaks; a value read from a playlist never
// does, but a hand-made one must not be able to inject lines into what we write.
QString quoted(const QString &value)
{
    QString clean = value;
    clean.remove(u'"').remove(u'\n').remove(u'\r');
    return u'"' + clean + u'"';
}

QString uriText(const QUrl &uri)
{
    // toEncoded gives the percent-encoded form, so characters such as spaces are written as
    // escapes rather than raw text.
    return QString::fromUtf8(uri.toEncoded());
}

QString number(double value)
{
    // Fixed notation with six decimals never uses an exponent: 9.97 becomes "9.970000".
    return QString::number(value, 'f', 6);
}

QString rangeText(const ByteRange &r)
{
    // BYTERANGE order is length then offset: 1000 bytes starting at 500 gives "1000@500".
    return QStringLiteral("%1@%2").arg(r.length).arg(r.offset);
}

QString methodName(const Key &key)
{
    // A non-empty methodName is written verbatim; otherwise SampleAes gives SAMPLE-AES and any
    // other method falls back to AES-128, so callers pass only keys whose method is not None.
    if (!key.methodName.isEmpty())
        return key.methodName;
    return key.method == Key::Method::SampleAes ? QStringLiteral("SAMPLE-AES") : QStringLiteral("AES-128");
}

void appendLine(QByteArray &out, const QString &line)
{
    out += line.toUtf8();
    out += '\n';
}

} // namespace

QByteArray writeMasterPlaylist(const MasterPlaylist &playlist)
{
    QByteArray out;
    appendLine(out, QStringLiteral("#EXTM3U"));
    // The version is raised to at least 4: a requested 3 is written as 4, while 7 stays 7.
    appendLine(out, QStringLiteral("#EXT-X-VERSION:%1").arg(std::max(playlist.version, 4)));
    if (playlist.independentSegments)
        appendLine(out, QStringLiteral("#EXT-X-INDEPENDENT-SEGMENTS"));
    // Indexed by int(r.type), so this order has to match the declaration order of the rendition
    // type enum.
    static const char *const typeNames[] = {"AUDIO", "VIDEO", "SUBTITLES", "CLOSED-CAPTIONS"};
    for (const Rendition &r : playlist.renditions) {
        QStringList a;
        a << QStringLiteral("TYPE=%1").arg(QLatin1String(typeNames[int(r.type)]));
        a << QStringLiteral("GROUP-ID=") + quoted(r.groupId);
        a << QStringLiteral("NAME=") + quoted(r.name);
        if (!r.language.isEmpty())
            a << QStringLiteral("LANGUAGE=") + quoted(r.language);
        if (!r.assocLanguage.isEmpty())
            a << QStringLiteral("ASSOC-LANGUAGE=") + quoted(r.assocLanguage);
        // DEFAULT and AUTOSELECT are always written as YES or NO, whereas FORCED appears only when
        // set.
        a << QStringLiteral("DEFAULT=%1").arg(r.isDefault ? "YES" : "NO");
        a << QStringLiteral("AUTOSELECT=%1").arg(r.autoselect ? "YES" : "NO");
        if (r.forced)
            a << QStringLiteral("FORCED=YES");
        if (!r.instreamId.isEmpty())
            a << QStringLiteral("INSTREAM-ID=") + quoted(r.instreamId);
        if (!r.characteristics.isEmpty())
            a << QStringLiteral("CHARACTERISTICS=") + quoted(r.characteristics);
        if (!r.channels.isEmpty())
            a << QStringLiteral("CHANNELS=") + quoted(r.channels);
        if (r.uri)
            a << QStringLiteral("URI=") + quoted(uriText(*r.uri));
        appendLine(out, QStringLiteral("#EXT-X-MEDIA:") + a.join(u','));
    }
    for (const Variant &v : playlist.variants) {
        QStringList a;
        a << QStringLiteral("BANDWIDTH=%1").arg(v.bandwidth);
        if (v.averageBandwidth)
            a << QStringLiteral("AVERAGE-BANDWIDTH=%1").arg(*v.averageBandwidth);
        if (v.resolution.isValid())
            a << QStringLiteral("RESOLUTION=%1x%2").arg(v.resolution.width()).arg(v.resolution.height());
        // Three decimals: 29.97 becomes "29.970".
        if (v.frameRate)
            a << QStringLiteral("FRAME-RATE=%1").arg(QString::number(*v.frameRate, 'f', 3));
        if (!v.codecs.isEmpty())
            a << QStringLiteral("CODECS=") + quoted(v.codecs);
        if (!v.audioGroup.isEmpty())
            a << QStringLiteral("AUDIO=") + quoted(v.audioGroup);
        if (!v.videoGroup.isEmpty())
            a << QStringLiteral("VIDEO=") + quoted(v.videoGroup);
        if (!v.subtitlesGroup.isEmpty())
            a << QStringLiteral("SUBTITLES=") + quoted(v.subtitlesGroup);
        // NONE is a bare keyword; any other value names a group and is quoted.
        if (!v.closedCaptions.isEmpty())
            a << QStringLiteral("CLOSED-CAPTIONS=")
                    + (v.closedCaptions == QLatin1String("NONE") ? v.closedCaptions
                                                                 : quoted(v.closedCaptions));
        appendLine(out, QStringLiteral("#EXT-X-STREAM-INF:") + a.join(u','));
        // The URI line must directly follow the EXT-X-STREAM-INF tag it belongs to.
        appendLine(out, uriText(v.uri));
    }
    return out;
}

QByteArray writeMediaPlaylist(const MediaPlaylist &playlist)
{
    // The version only ever rises from here: byte ranges need at least 4 and an init section at
    // least 6.
    int version = std::max(playlist.version, 3);
    double target = playlist.targetDuration;
    for (const Segment &s : playlist.segments) {
        if (s.byteRange || (s.initSection && s.initSection->byteRange))
            version = std::max(version, 4);
        if (s.initSection)
            version = std::max(version, 6);
        if (s.key && s.key->iv)
            version = std::max(version, 2);
        // The target grows to cover the longest segment rounded to the nearest second: with a
        // target of 8, a 10.6 s segment raises it to 11, while a 10.4 s segment gives 10.
        target = std::max(target, std::round(s.duration));
    }

    QByteArray out;
    appendLine(out, QStringLiteral("#EXTM3U"));
    appendLine(out, QStringLiteral("#EXT-X-VERSION:%1").arg(version));
    // ceil covers a fractional target taken from the playlist, e.g. 5.2 is written as 6.
    appendLine(out, QStringLiteral("#EXT-X-TARGETDURATION:%1").arg(qint64(std::ceil(target))));
    appendLine(out, QStringLiteral("#EXT-X-MEDIA-SEQUENCE:%1").arg(playlist.mediaSequence));
    if (playlist.type != MediaPlaylist::Type::Unspecified)
        appendLine(out,
            QStringLiteral("#EXT-X-PLAYLIST-TYPE:%1")
                .arg(playlist.type == MediaPlaylist::Type::Vod ? "VOD" : "EVENT"));
    if (playlist.independentSegments)
        appendLine(out, QStringLiteral("#EXT-X-INDEPENDENT-SEGMENTS"));

    // The map and key last written, so that consecutive segments sharing them do not repeat the
    // tags.
    std::optional<InitSection> init;
    std::optional<Key> key;
    for (const Segment &s : playlist.segments) {
        if (s.discontinuity)
            appendLine(out, QStringLiteral("#EXT-X-DISCONTINUITY"));
        // Written for the first segment with a section and whenever it differs from the previous
        // segment's; since init is reset to nullopt after a segment without one, a later segment
        // with the same section writes it again.
        if (s.initSection && s.initSection != init) {
            QString line = QStringLiteral("#EXT-X-MAP:URI=") + quoted(uriText(s.initSection->uri));
            if (s.initSection->byteRange)
                line += QStringLiteral(",BYTERANGE=") + quoted(rangeText(*s.initSection->byteRange));
            appendLine(out, line);
        }
        init = s.initSection;
        // A key whose method is None counts as unencrypted, the same as no key.
        const bool encrypted = s.key && s.key->method != Key::Method::None;
        if (encrypted && s.key != key) {
            QString line = QStringLiteral("#EXT-X-KEY:METHOD=%1,URI=").arg(methodName(*s.key))
                + quoted(uriText(s.key->uri));
            if (s.key->iv)
                line += QStringLiteral(",IV=0x") + QString::fromLatin1(s.key->iv->toHex());
            if (!s.key->keyFormat.isEmpty())
                line += QStringLiteral(",KEYFORMAT=") + quoted(s.key->keyFormat);
            appendLine(out, line);
        } else if (!encrypted && key) {
            appendLine(out, QStringLiteral("#EXT-X-KEY:METHOD=NONE"));
        }
        // Only an encrypted segment's key is remembered, so returning to the same key after a
        // clear run writes the tag again.
        key = encrypted ? s.key : std::nullopt;
        appendLine(out,
            QStringLiteral("#EXTINF:%1,%2")
                .arg(number(s.duration), QString(s.title).remove(u'\n').remove(u'\r')));
        if (s.byteRange)
            appendLine(out, QStringLiteral("#EXT-X-BYTERANGE:") + rangeText(*s.byteRange));
        // The segment's URI comes after every tag that applies to it.
        appendLine(out, uriText(s.uri));
    }
    if (playlist.endList)
        appendLine(out, QStringLiteral("#EXT-X-ENDLIST"));
    return out;
}

} // namespace orvane::hls
