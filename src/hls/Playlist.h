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

// Reads a playlist; relative URIs are resolved against baseUrl. Throws HlsError (NotAPlaylist,
// Malformed) with the line number of the fault.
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
