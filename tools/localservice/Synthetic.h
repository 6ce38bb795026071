#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvane::localservice::synthetic {

// Large programmes made of deterministic bytes, served without holding them in memory: asset
// "synthetic" (300 segments of 1.5 MB, 6 s each) or "synthetic-N-B" (N segments of B bytes).
// Each 188-byte packet starts with the MPEG-TS sync byte; the rest is pseudo-random.
struct Shape
{
    int segments = 300;
    qint64 segmentBytes = 1'500'000;
    int segmentSeconds = 6;
};

std::optional<Shape> parseAssetId(const QString &assetId);

// Bytes [offset, offset + length) of a segment.
void fill(int segment, qint64 offset, char *out, qint64 length);
QByteArray segmentBytes(int segment, qint64 offset, qint64 length);

QByteArray masterPlaylist(const Shape &shape);
QByteArray mediaPlaylist(const Shape &shape);

} // namespace orvane::localservice::synthetic
