/*
 * Produces the bytes and playlists of synthetic programmes on demand: an asset id gives a Shape,
 * the playlists list its segments, and fill computes any byte range of a segment from the segment
 * number and offset alone, so a range request yields the same bytes as a full download.
 */
#include "Synthetic.h"

#include <QStringList>

#include <algorithm>
#include <cstring>

namespace orvane::localservice::synthetic {

namespace {

// Scrambles one 64-bit value; fill treats it as a stateless generator, one word per 8-byte block.
quint64 mix(quint64 x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

constexpr qint64 packetSize = 188;
constexpr int maximumSegments = 100'000;
constexpr qint64 maximumSegmentBytes = 64 * 1024 * 1024;

} // namespace

std::optional<Shape> parseAssetId(const QString &assetId)
{
    if (assetId == QLatin1String("synthetic"))
        return Shape {};
    const auto parts = assetId.split(u'-');
    // 'synthetic-10-2000' gives 10 segments of 2000 bytes at the default 6 seconds; any other
    // count of parts, a non-number or a value out of bounds yields nullopt.
    if (parts.size() != 3 || parts[0] != QLatin1String("synthetic"))
        return std::nullopt;
    bool segmentsOk = false, bytesOk = false;
    Shape shape;
    shape.segments = parts[1].toInt(&segmentsOk);
    shape.segmentBytes = parts[2].toLongLong(&bytesOk);
    if (!segmentsOk || !bytesOk || shape.segments < 1 || shape.segments > maximumSegments
        || shape.segmentBytes < 1 || shape.segmentBytes > maximumSegmentBytes)
        return std::nullopt;
    return shape;
}

void fill(int segment, qint64 offset, char *out, qint64 length)
{
    // Block indexes stay below 2^23 under the 64 MiB limit, so shifting the segment above bit 40
    // keeps every (segment, block) seed distinct.
    const quint64 seed = quint64(segment) << 40;
    char *const start = out;
    qint64 position = offset;
    const qint64 end = offset + length;
    while (position < end) {
        const qint64 block = position / 8;
        const quint64 word = mix(seed ^ quint64(block));
        const qint64 blockEnd = std::min(end, (block + 1) * 8);
        for (; position < blockEnd; ++position)
            *out++ = char((word >> (8 * (position % 8))) & 0xff);
    }
    // The sync byte of every packet that starts inside the range.
    for (qint64 packet = (offset + packetSize - 1) / packetSize * packetSize; packet < end;
         packet += packetSize)
        start[packet - offset] = char(0x47);
}

QByteArray segmentBytes(int segment, qint64 offset, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    fill(segment, offset, bytes.data(), length);
    return bytes;
}

QByteArray masterPlaylist(const Shape &shape)
{
    // The default shape gives 1,500,000 * 8 / 6 = 2,000,000 bits per second.
    const auto bandwidth = shape.segmentBytes * 8 / shape.segmentSeconds;
    return QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=%1,AVERAGE-BANDWIDTH=%1,RESOLUTION=1920x1080,"
                          "CODECS=\"avc1.640028,mp4a.40.2\"\nvideo/index.m3u8\n")
        .arg(bandwidth)
        .toUtf8();
}

QByteArray mediaPlaylist(const Shape &shape)
{
    QByteArray text
        = QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                         "#EXT-X-PLAYLIST-TYPE:VOD\n")
              .arg(shape.segmentSeconds)
              .toUtf8();
    for (int i = 0; i < shape.segments; ++i)
        text += QStringLiteral("#EXTINF:%1.000,\nseg%2.ts\n")
                    .arg(shape.segmentSeconds)
                    .arg(i, 5, 10, QChar(u'0'))
                    .toUtf8();
    return text + "#EXT-X-ENDLIST\n";
}

} // namespace orvane::localservice::synthetic
