#pragma once

#include <QByteArray>
#include <QString>

namespace orvane::downloads {

// What the playlist says a file is, and so what its bytes must look like.
enum class MediaKind {
    TransportStream, // MPEG-TS: sync byte 0x47 every 188 bytes
    IsoBmff, // fMP4 segments and init sections: a box first
    PackedAudio, // AAC, AC-3, MP3 elementary streams: an ID3 tag or a frame sync
    WebVtt, // subtitles
    Aes128Key, // exactly 16 bytes
    Aes128Segment, // encrypted: nothing to see in the bytes but their count, a multiple of 16
};

// How many leading bytes mediaProblem wants to see.
inline constexpr int mediaSniffBytes = 512;

// Why an answer of this content type cannot be the media a playlist names (an HTML page of a
// captive portal, a JSON error of a CDN, a text notice); empty when it may be.
QString contentTypeProblem(MediaKind kind, const QByteArray &contentType);

struct MediaVerdict
{
    QString problem; // empty: the file fits its kind
    // A key of the wrong length that is no page of text: the server means it; asking again
    // will not help much.
    bool permanent = false;
};

// Whether a whole file of `size` bytes that begins with `head` is what its kind says.
MediaVerdict checkMedia(MediaKind kind, const QByteArray &head, qint64 size);

} // namespace orvane::downloads
