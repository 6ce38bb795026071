#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane::hls {

// A sub-range of a resource (EXT-X-BYTERANGE, or BYTERANGE of EXT-X-MAP).
struct ByteRange
{
    qint64 length = 0;
    qint64 offset = 0;
    friend bool operator==(const ByteRange &, const ByteRange &) = default;
};

struct Key
{
    enum class Method { None, Aes128, SampleAes, Other };
    Method method = Method::None;
    QString methodName; // as written, for messages about methods we cannot play
    QUrl uri;
    std::optional<QByteArray> iv; // 16 bytes when present
    QString keyFormat; // empty means "identity"
    friend bool operator==(const Key &, const Key &) = default;
};

// The media initialization section of fragmented MP4 segments.
struct InitSection
{
    QUrl uri;
    std::optional<ByteRange> byteRange;
    friend bool operator==(const InitSection &, const InitSection &) = default;
};

struct Segment
{
    double duration = 0;
    QString title;
    QUrl uri;
    std::optional<ByteRange> byteRange;
    std::optional<InitSection> initSection;
    std::optional<Key> key; // absent or Method::None: clear
    bool discontinuity = false;
    friend bool operator==(const Segment &, const Segment &) = default;
};

struct MediaPlaylist
{
    enum class Type { Unspecified, Vod, Event };
    int version = 1;
    double targetDuration = 0;
    qint64 mediaSequence = 0;
    Type type = Type::Unspecified;
    bool endList = false;
    bool independentSegments = false;
    QList<Segment> segments;

    // A playlist that can still grow cannot be kept offline.
    bool isFinished() const { return endList || type == Type::Vod; }
    double duration() const;
    friend bool operator==(const MediaPlaylist &, const MediaPlaylist &) = default;
};

// EXT-X-MEDIA: an alternative rendition (audio, subtitles...).
struct Rendition
{
    enum class Type { Audio, Video, Subtitles, ClosedCaptions };
    Type type = Type::Audio;
    QString groupId;
    QString name;
    QString language;
    QString assocLanguage;
    QString characteristics;
    QString channels;
    QString instreamId;
    bool isDefault = false;
    bool autoselect = false;
    bool forced = false;
    std::optional<QUrl> uri; // absent: the rendition is carried in the variant's own stream
    friend bool operator==(const Rendition &, const Rendition &) = default;
};

// EXT-X-STREAM-INF and the URI that follows it.
struct Variant
{
    qint64 bandwidth = 0;
    std::optional<qint64> averageBandwidth;
    QSize resolution; // invalid when not given
    QString codecs;
    std::optional<double> frameRate;
    QString audioGroup;
    QString videoGroup;
    QString subtitlesGroup;
    QString closedCaptions;
    QUrl uri;

    bool hasVideo() const;
    friend bool operator==(const Variant &, const Variant &) = default;
};

struct MasterPlaylist
{
    int version = 1;
    bool independentSegments = false;
    QList<Variant> variants;
    QList<Rendition> renditions;

    QList<Rendition> renditionsOf(Rendition::Type type, const QString &groupId) const;
    friend bool operator==(const MasterPlaylist &, const MasterPlaylist &) = default;
};

struct Playlist
{
    std::optional<MasterPlaylist> master;
    std::optional<MediaPlaylist> media;
    bool isMaster() const { return master.has_value(); }
};

// What a playlist may cost before it is refused. A film of three hours cut into 2 s segments has
// 5,400 of them, and its playlist with long signed addresses (~250 bytes a segment) is ~1.4 MB; a
// master with every language of a big release has well under a hundred entries. The limits sit
// several times above that, yet far below what would hurt: a hostile playlist of 14 MB with
// half a million segments once took the download service to over a gigabyte.
inline constexpr qsizetype maxPlaylistBytes = 8 * 1024 * 1024;
inline constexpr int maxSegmentsPerPlaylist = 20'000;
inline constexpr int maxMasterEntries = 1'000; // variants and renditions together
// Short relative names resolved against a long base address grow: all addresses of one playlist
// together, in characters (5,400 segments of 300 characters are 1.6 million).
inline constexpr qsizetype maxAddressCharacters = 16 * 1024 * 1024;

// Reads a playlist; relative URIs are resolved against baseUrl. Throws HlsError (NotAPlaylist,
// Malformed) with the line number of the fault, TooLarge past one of the limits above.
Playlist parsePlaylist(const QByteArray &text, const QUrl &baseUrl = {});
MasterPlaylist parseMasterPlaylist(const QByteArray &text, const QUrl &baseUrl = {});
MediaPlaylist parseMediaPlaylist(const QByteArray &text, const QUrl &baseUrl = {});

// Throws HlsError when a media playlist cannot be kept and played offline: still live, or
// encrypted in a way a local player cannot decrypt with a key file.
void requirePlayableOffline(const MediaPlaylist &playlist);

// Writers for the local copies. URIs are written as they are held (relative names for a package).
QByteArray writeMasterPlaylist(const MasterPlaylist &playlist);
QByteArray writeMediaPlaylist(const MediaPlaylist &playlist);

} // namespace orvane::hls
