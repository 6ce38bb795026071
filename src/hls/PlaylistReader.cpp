#include "HlsError.h"
#include "Playlist.h"

#include <QHash>
#include <QList>

#include <cmath>

namespace orvane::hls {

namespace {

class Reader
{
public:
    Reader(const QByteArray &text, const QUrl &baseUrl)
        : m_baseUrl(baseUrl)
    {
        QByteArray body = text;
        if (body.startsWith("\xEF\xBB\xBF"))
            body.remove(0, 3);
        m_lines = body.split('\n');
    }

    Playlist read();

private:
    using Attributes = QHash<QString, QString>;

    [[noreturn]] void fail(const QString &what) const
    {
        throw HlsError(ErrorCode::Malformed, QStringLiteral("line %1: %2").arg(m_lineNumber).arg(what));
    }

    Attributes attributes(const QString &list) const;
    QUrl uri(const QString &text);
    [[noreturn]] void tooLarge(const QString &what) const { throw HlsError(ErrorCode::TooLarge, what); }
    qint64 integer(const QString &text, const QString &name) const;
    double decimal(const QString &text, const QString &name) const;
    ByteRange byteRange(const QString &text) const;
    static bool yes(const Attributes &a, const QString &name)
    {
        return a.value(name) == QLatin1String("YES");
    }

    void masterTag(const QString &tag, const QString &value);
    void mediaTag(const QString &tag, const QString &value);
    void mediaUri(const QString &line);

    QUrl m_baseUrl;
    QList<QByteArray> m_lines;
    int m_lineNumber = 0;

    MasterPlaylist m_master;
    MediaPlaylist m_media;
    bool m_sawMasterTag = false;
    bool m_sawMediaTag = false;

    std::optional<Variant> m_pendingVariant;
    std::optional<Segment> m_pendingSegment;
    std::optional<ByteRange> m_pendingRange;
    bool m_pendingDiscontinuity = false;
    std::optional<InitSection> m_currentInit;
    std::optional<Key> m_currentKey;
    // Where the previous sub-range ended, per resource, for EXT-X-BYTERANGE without an offset.
    QUrl m_lastRangeUri;
    qint64 m_lastRangeEnd = -1;
    qsizetype m_addressCharacters = 0;
};

Reader::Attributes Reader::attributes(const QString &list) const
{
    Attributes result;
    int i = 0;
    const int n = list.size();
    while (i < n) {
        const int eq = list.indexOf(u'=', i);
        if (eq < 0)
            fail(QStringLiteral("attribute without a value in \"%1\"").arg(list));
        const QString name = list.mid(i, eq - i).trimmed();
        if (name.isEmpty())
            fail(QStringLiteral("attribute without a name in \"%1\"").arg(list));
        i = eq + 1;
        QString value;
        if (i < n && list.at(i) == u'"') {
            const int close = list.indexOf(u'"', i + 1);
            if (close < 0)
                fail(QStringLiteral("unterminated quoted string in \"%1\"").arg(list));
            value = list.mid(i + 1, close - i - 1);
            i = close + 1;
            // Keep the quotes' meaning: a quoted value is a string, distinguishable from an enum.
            value.prepend(u'"');
        } else {
            const int comma = list.indexOf(u',', i);
            value = list.mid(i, (comma < 0 ? n : comma) - i).trimmed();
            i = comma < 0 ? n : comma;
        }
        result.insert(name, value);
        while (i < n && list.at(i).isSpace())
            ++i;
        if (i < n) {
            if (list.at(i) != u',')
                fail(QStringLiteral("expected a comma in \"%1\"").arg(list));
            ++i;
        }
    }
    // Strip the quote marker after parsing: callers read plain text.
    for (QString &value : result) {
        if (value.startsWith(u'"'))
            value.remove(0, 1);
    }
    return result;
}

QUrl Reader::uri(const QString &text)
{
    const QUrl url(text.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || text.trimmed().isEmpty())
        fail(QStringLiteral("invalid URI \"%1\"").arg(text.left(200)));
    QUrl resolved = m_baseUrl.isEmpty() ? url : m_baseUrl.resolved(url);
    m_addressCharacters += resolved.toString().size();
    if (m_addressCharacters > maxAddressCharacters)
        tooLarge(QStringLiteral("the playlist's addresses add up to more than %1 characters")
                     .arg(maxAddressCharacters));
    return resolved;
}

qint64 Reader::integer(const QString &text, const QString &name) const
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    if (!ok || value < 0)
        fail(QStringLiteral("%1 is not a non-negative integer: \"%2\"").arg(name, text.left(100)));
    return value;
}

double Reader::decimal(const QString &text, const QString &name) const
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        fail(QStringLiteral("%1 is not a non-negative number: \"%2\"").arg(name, text.left(100)));
    return value;
}

ByteRange Reader::byteRange(const QString &text) const
{
    const int at = text.indexOf(u'@');
    ByteRange range;
    range.length = integer(at < 0 ? text : text.left(at), QStringLiteral("byte range length"));
    range.offset = at < 0 ? -1 : integer(text.mid(at + 1), QStringLiteral("byte range offset"));
    return range;
}

void Reader::masterTag(const QString &tag, const QString &value)
{
    m_sawMasterTag = true;
    if (tag == QLatin1String("EXT-X-STREAM-INF")) {
        const Attributes a = attributes(value);
        if (!a.contains(QStringLiteral("BANDWIDTH")))
            fail(QStringLiteral("EXT-X-STREAM-INF without BANDWIDTH"));
        Variant v;
        v.bandwidth = integer(a.value(QStringLiteral("BANDWIDTH")), QStringLiteral("BANDWIDTH"));
        if (a.contains(QStringLiteral("AVERAGE-BANDWIDTH")))
            v.averageBandwidth
                = integer(a.value(QStringLiteral("AVERAGE-BANDWIDTH")), QStringLiteral("AVERAGE-BANDWIDTH"));
        if (a.contains(QStringLiteral("RESOLUTION"))) {
            const QStringList wh = a.value(QStringLiteral("RESOLUTION")).split(u'x');
            if (wh.size() != 2)
                fail(QStringLiteral("RESOLUTION is not WIDTHxHEIGHT"));
            v.resolution = QSize(
                int(integer(wh[0], QStringLiteral("width"))), int(integer(wh[1], QStringLiteral("height"))));
        }
        if (a.contains(QStringLiteral("FRAME-RATE")))
            v.frameRate = decimal(a.value(QStringLiteral("FRAME-RATE")), QStringLiteral("FRAME-RATE"));
        v.codecs = a.value(QStringLiteral("CODECS"));
        v.audioGroup = a.value(QStringLiteral("AUDIO"));
        v.videoGroup = a.value(QStringLiteral("VIDEO"));
        v.subtitlesGroup = a.value(QStringLiteral("SUBTITLES"));
        v.closedCaptions = a.value(QStringLiteral("CLOSED-CAPTIONS"));
        m_pendingVariant = v;
    } else if (tag == QLatin1String("EXT-X-MEDIA")) {
        const Attributes a = attributes(value);
        static const QHash<QString, Rendition::Type> types = {
            {QStringLiteral("AUDIO"), Rendition::Type::Audio},
            {QStringLiteral("VIDEO"), Rendition::Type::Video},
            {QStringLiteral("SUBTITLES"), Rendition::Type::Subtitles},
            {QStringLiteral("CLOSED-CAPTIONS"), Rendition::Type::ClosedCaptions},
        };
        const QString type = a.value(QStringLiteral("TYPE"));
        if (!types.contains(type))
            fail(QStringLiteral("EXT-X-MEDIA with unknown TYPE \"%1\"").arg(type.left(50)));
        if (a.value(QStringLiteral("GROUP-ID")).isEmpty() || a.value(QStringLiteral("NAME")).isEmpty())
            fail(QStringLiteral("EXT-X-MEDIA without GROUP-ID or NAME"));
        Rendition r;
        r.type = types.value(type);
        r.groupId = a.value(QStringLiteral("GROUP-ID"));
        r.name = a.value(QStringLiteral("NAME"));
        r.language = a.value(QStringLiteral("LANGUAGE"));
        r.assocLanguage = a.value(QStringLiteral("ASSOC-LANGUAGE"));
        r.characteristics = a.value(QStringLiteral("CHARACTERISTICS"));
        r.channels = a.value(QStringLiteral("CHANNELS"));
        r.instreamId = a.value(QStringLiteral("INSTREAM-ID"));
        r.isDefault = yes(a, QStringLiteral("DEFAULT"));
        r.autoselect = yes(a, QStringLiteral("AUTOSELECT"));
        r.forced = yes(a, QStringLiteral("FORCED"));
        if (a.contains(QStringLiteral("URI"))) {
            if (r.type == Rendition::Type::ClosedCaptions)
                fail(QStringLiteral("CLOSED-CAPTIONS rendition with a URI"));
            r.uri = uri(a.value(QStringLiteral("URI")));
        }
        if (m_master.renditions.size() + m_master.variants.size() >= maxMasterEntries)
            tooLarge(QStringLiteral("the master playlist has more than %1 variants and renditions")
                         .arg(maxMasterEntries));
        m_master.renditions.append(r);
    }
    // EXT-X-I-FRAME-STREAM-INF, EXT-X-SESSION-DATA and others are not needed offline.
}

void Reader::mediaTag(const QString &tag, const QString &value)
{
    m_sawMediaTag = true;
    if (tag == QLatin1String("EXTINF")) {
        const int comma = value.indexOf(u',');
        Segment s;
        s.duration = decimal(comma < 0 ? value : value.left(comma), QStringLiteral("EXTINF duration"));
        s.title = comma < 0 ? QString() : value.mid(comma + 1).trimmed();
        m_pendingSegment = s;
    } else if (tag == QLatin1String("EXT-X-BYTERANGE")) {
        m_pendingRange = byteRange(value);
    } else if (tag == QLatin1String("EXT-X-DISCONTINUITY")) {
        m_pendingDiscontinuity = true;
    } else if (tag == QLatin1String("EXT-X-TARGETDURATION")) {
        m_media.targetDuration = double(integer(value, QStringLiteral("EXT-X-TARGETDURATION")));
    } else if (tag == QLatin1String("EXT-X-MEDIA-SEQUENCE")) {
        m_media.mediaSequence = integer(value, QStringLiteral("EXT-X-MEDIA-SEQUENCE"));
    } else if (tag == QLatin1String("EXT-X-ENDLIST")) {
        m_media.endList = true;
    } else if (tag == QLatin1String("EXT-X-PLAYLIST-TYPE")) {
        if (value.trimmed() == QLatin1String("VOD"))
            m_media.type = MediaPlaylist::Type::Vod;
        else if (value.trimmed() == QLatin1String("EVENT"))
            m_media.type = MediaPlaylist::Type::Event;
        else
            fail(QStringLiteral("unknown EXT-X-PLAYLIST-TYPE \"%1\"").arg(value.left(50)));
    } else if (tag == QLatin1String("EXT-X-MAP")) {
        const Attributes a = attributes(value);
        if (!a.contains(QStringLiteral("URI")))
            fail(QStringLiteral("EXT-X-MAP without URI"));
        InitSection init;
        init.uri = uri(a.value(QStringLiteral("URI")));
        if (a.contains(QStringLiteral("BYTERANGE"))) {
            ByteRange r = byteRange(a.value(QStringLiteral("BYTERANGE")));
            if (r.offset < 0)
                r.offset = 0;
            init.byteRange = r;
        }
        m_currentInit = init;
    } else if (tag == QLatin1String("EXT-X-KEY")) {
        const Attributes a = attributes(value);
        Key key;
        key.methodName = a.value(QStringLiteral("METHOD"));
        if (key.methodName == QLatin1String("NONE"))
            key.method = Key::Method::None;
        else if (key.methodName == QLatin1String("AES-128"))
            key.method = Key::Method::Aes128;
        else if (key.methodName == QLatin1String("SAMPLE-AES"))
            key.method = Key::Method::SampleAes;
        else if (!key.methodName.isEmpty())
            key.method = Key::Method::Other;
        else
            fail(QStringLiteral("EXT-X-KEY without METHOD"));
        if (key.method != Key::Method::None) {
            if (!a.contains(QStringLiteral("URI")))
                fail(QStringLiteral("EXT-X-KEY without URI"));
            key.uri = uri(a.value(QStringLiteral("URI")));
        }
        if (a.contains(QStringLiteral("IV"))) {
            const QString iv = a.value(QStringLiteral("IV"));
            const QByteArray bytes = QByteArray::fromHex(iv.mid(2).toLatin1());
            if (!(iv.startsWith(QLatin1String("0x")) || iv.startsWith(QLatin1String("0X"))) || iv.size() != 34
                || bytes.size() != 16)
                fail(QStringLiteral("IV is not a 128-bit hexadecimal number"));
            key.iv = bytes;
        }
        const QString format = a.value(QStringLiteral("KEYFORMAT"));
        key.keyFormat = format == QLatin1String("identity") ? QString() : format;
        if (key.method == Key::Method::None)
            m_currentKey.reset();
        else
            m_currentKey = key;
    } else if (tag == QLatin1String("EXT-X-VERSION")) {
        m_media.version = int(integer(value, QStringLiteral("EXT-X-VERSION")));
    } else if (tag == QLatin1String("EXT-X-INDEPENDENT-SEGMENTS")) {
        m_media.independentSegments = true;
    }
}

void Reader::mediaUri(const QString &line)
{
    if (!m_pendingSegment)
        fail(QStringLiteral("segment URI without EXTINF"));
    Segment s = *m_pendingSegment;
    s.uri = uri(line);
    if (m_pendingRange) {
        ByteRange r = *m_pendingRange;
        if (r.offset < 0) {
            if (m_lastRangeUri != s.uri || m_lastRangeEnd < 0)
                fail(QStringLiteral(
                    "EXT-X-BYTERANGE without an offset does not follow a range of the same resource"));
            r.offset = m_lastRangeEnd;
        }
        s.byteRange = r;
        m_lastRangeUri = s.uri;
        m_lastRangeEnd = r.offset + r.length;
    } else {
        m_lastRangeEnd = -1;
    }
    s.initSection = m_currentInit;
    s.key = m_currentKey;
    s.discontinuity = m_pendingDiscontinuity;
    if (m_media.segments.size() >= maxSegmentsPerPlaylist)
        tooLarge(QStringLiteral("the playlist has more than %1 segments, far more than a film needs")
                     .arg(maxSegmentsPerPlaylist));
    m_media.segments.append(s);
    m_pendingSegment.reset();
    m_pendingRange.reset();
    m_pendingDiscontinuity = false;
}

Playlist Reader::read()
{
    bool sawHeader = false;
    for (const QByteArray &raw : std::as_const(m_lines)) {
        ++m_lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty())
            continue;
        if (!sawHeader) {
            if (line != QLatin1String("#EXTM3U"))
                throw HlsError(ErrorCode::NotAPlaylist,
                    QStringLiteral("not an HLS playlist: the first line is not #EXTM3U"));
            sawHeader = true;
            continue;
        }
        if (line.startsWith(QLatin1String("#EXT"))) {
            const int colon = line.indexOf(u':');
            const QString tag = line.mid(1, colon < 0 ? -1 : colon - 1);
            const QString value = colon < 0 ? QString() : line.mid(colon + 1);
            if (tag == QLatin1String("EXT-X-STREAM-INF") || tag == QLatin1String("EXT-X-MEDIA")
                || tag == QLatin1String("EXT-X-I-FRAME-STREAM-INF")
                || tag == QLatin1String("EXT-X-SESSION-KEY") || tag == QLatin1String("EXT-X-SESSION-DATA")) {
                masterTag(tag, value);
            } else if (tag == QLatin1String("EXT-X-VERSION")) {
                m_master.version = m_media.version = int(integer(value, QStringLiteral("EXT-X-VERSION")));
            } else if (tag == QLatin1String("EXT-X-INDEPENDENT-SEGMENTS")) {
                m_master.independentSegments = m_media.independentSegments = true;
            } else if (tag.startsWith(QLatin1String("EXTINF")) || tag.startsWith(QLatin1String("EXT-X-"))) {
                static const QStringList mediaTags = {
                    QStringLiteral("EXTINF"),
                    QStringLiteral("EXT-X-BYTERANGE"),
                    QStringLiteral("EXT-X-DISCONTINUITY"),
                    QStringLiteral("EXT-X-TARGETDURATION"),
                    QStringLiteral("EXT-X-MEDIA-SEQUENCE"),
                    QStringLiteral("EXT-X-ENDLIST"),
                    QStringLiteral("EXT-X-PLAYLIST-TYPE"),
                    QStringLiteral("EXT-X-MAP"),
                    QStringLiteral("EXT-X-KEY"),
                };
                if (mediaTags.contains(tag))
                    mediaTag(tag, value);
                // Unknown tags are ignored, as RFC 8216 asks of clients.
            }
            continue;
        }
        if (line.startsWith(u'#'))
            continue; // a comment
        if (m_pendingVariant) {
            m_pendingVariant->uri = uri(line);
            if (m_master.renditions.size() + m_master.variants.size() >= maxMasterEntries)
                tooLarge(QStringLiteral("the master playlist has more than %1 variants and renditions")
                             .arg(maxMasterEntries));
            m_master.variants.append(*m_pendingVariant);
            m_pendingVariant.reset();
        } else if (m_sawMasterTag && !m_sawMediaTag) {
            fail(QStringLiteral("URI without EXT-X-STREAM-INF"));
        } else {
            mediaUri(line);
        }
    }
    if (!sawHeader)
        throw HlsError(ErrorCode::NotAPlaylist, QStringLiteral("not an HLS playlist: empty"));
    if (m_sawMasterTag && m_sawMediaTag)
        fail(QStringLiteral("the playlist mixes master and media playlist tags"));
    if (m_pendingVariant)
        fail(QStringLiteral("EXT-X-STREAM-INF without a URI"));
    if (m_pendingSegment)
        fail(QStringLiteral("EXTINF without a URI"));

    Playlist result;
    if (m_sawMasterTag) {
        if (m_master.variants.isEmpty())
            fail(QStringLiteral("master playlist without variants"));
        result.master = m_master;
    } else {
        result.media = m_media;
    }
    return result;
}

} // namespace

double MediaPlaylist::duration() const
{
    double total = 0;
    for (const Segment &s : segments)
        total += s.duration;
    return total;
}

bool Variant::hasVideo() const
{
    if (resolution.isValid() && !resolution.isEmpty())
        return true;
    static const char *const videoCodecs[]
        = {"avc1", "avc3", "hvc1", "hev1", "vp09", "vp8", "av01", "mp4v", "dvh1", "dvhe"};
    for (const QString &codec : codecs.split(u',', Qt::SkipEmptyParts)) {
        for (const char *prefix : videoCodecs) {
            if (codec.trimmed().startsWith(QLatin1String(prefix)))
                return true;
        }
    }
    return false;
}

QList<Rendition> MasterPlaylist::renditionsOf(Rendition::Type type, const QString &groupId) const
{
    QList<Rendition> result;
    for (const Rendition &r : renditions) {
        if (r.type == type && r.groupId == groupId)
            result.append(r);
    }
    return result;
}

Playlist parsePlaylist(const QByteArray &text, const QUrl &baseUrl)
{
    if (text.size() > maxPlaylistBytes)
        throw HlsError(ErrorCode::TooLarge,
            QStringLiteral("the playlist is larger than %1 MB, far more than a film's playlist")
                .arg(maxPlaylistBytes / (1024 * 1024)));
    return Reader(text, baseUrl).read();
}

MasterPlaylist parseMasterPlaylist(const QByteArray &text, const QUrl &baseUrl)
{
    Playlist p = parsePlaylist(text, baseUrl);
    if (!p.master)
        throw HlsError(
            ErrorCode::Malformed, QStringLiteral("expected a master playlist, found a media playlist"));
    return *p.master;
}

MediaPlaylist parseMediaPlaylist(const QByteArray &text, const QUrl &baseUrl)
{
    Playlist p = parsePlaylist(text, baseUrl);
    if (!p.media)
        throw HlsError(
            ErrorCode::Malformed, QStringLiteral("expected a media playlist, found a master playlist"));
    return *p.media;
}

void requirePlayableOffline(const MediaPlaylist &playlist)
{
    if (!playlist.isFinished())
        throw HlsError(ErrorCode::LiveProgramme,
            QStringLiteral("the programme is live (its playlist has no end) and cannot be kept offline"));
    if (playlist.segments.isEmpty())
        throw HlsError(ErrorCode::Malformed, QStringLiteral("the media playlist has no segments"));
    for (const Segment &s : playlist.segments) {
        if (!s.key || s.key->method == Key::Method::None)
            continue;
        if (s.key->method != Key::Method::Aes128 || !s.key->keyFormat.isEmpty())
            throw HlsError(ErrorCode::UnsupportedEncryption,
                QStringLiteral("segments encrypted with %1%2 cannot be played offline")
                    .arg(s.key->methodName,
                        s.key->keyFormat.isEmpty() ? QString()
                                                   : QStringLiteral(" (%1)").arg(s.key->keyFormat)));
    }
}

} // namespace orvane::hls
