#pragma once

#include <QString>
#include <QStringList>

namespace orvane::localservice::media {

// The folder of generated media:
//   DIR/assets/ASSET/hls/master.m3u8 and everything it names
//   DIR/images/FILE.png                banners of the demo catalogue
//   DIR/.complete                      written last; its absence means "generate again"
//
// Programmes (24 fps, 2 s segments, H.264 main + AAC LC):
//   sample-fmp4   10 s, fMP4 with EXT-X-MAP; video 640x360, 480x270, 320x180 without sound; an
//                 alternate audio group with English (default) and German; WebVTT subtitles in
//                 English, German and forced English; and an audio-only variant
//   sample-ts     10 s, MPEG-TS, the same three heights with muxed sound, English WebVTT subtitles
//   sample-aes    10 s, MPEG-TS with muxed sound, AES-128 encrypted (key "enc.key" beside each
//                 media playlist), the same three heights
//   demo film     60 s, like sample-fmp4 with English (default) and German sound and subtitles
//                 (asset id demo::filmAssetId)
// Banners carry no text: the card shows the title right below them.

inline constexpr int formatVersion = 3;

// Short programmes keep tests fast. Feature-length ones (every programme featureSeconds long) are
// the demo run's: at its slowed media rate a download lasts long enough to watch its progress,
// pause it, quit the app and come back.
enum class Length { Short, Feature };
inline constexpr int featureSeconds = 120;

// The asset ids of the generated programmes, the demo film included.
QStringList assetIds();
// The banner file names of the demo catalogue.
QStringList imageNames();

// Generates the media folder when it is missing or incomplete. The work happens in a sibling
// folder that replaces `dir` only when everything is written, so a failed run never leaves a
// folder that looks complete. Returns an empty string on success, else what went wrong.
QString ensure(const QString &dir, Length length = Length::Short);

bool isComplete(const QString &dir, Length length = Length::Short);

} // namespace orvane::localservice::media
