/*
 * Judges whether a downloaded answer can be the media a playlist names, in two stages.
 * contentTypeProblem looks only at the Content-Type header, and checkMedia looks at the total size
 * and the leading bytes of the finished file. Both report a problem as text, and an empty string
 * means nothing rules the answer out. Small sniffing helpers recognise a page of text, an ISO BMFF
 * box type, a packed-audio start and a WebVTT header.
 */
#include "MediaCheck.h"

#include <QList>

#include <array>

namespace orvane::downloads {

namespace {

constexpr qint64 tsPacketBytes = 188;

QByteArray mimeType(const QByteArray &contentType)
{
    // Keeps the type without its parameters and in lower case: "Text/HTML; charset=utf-8" becomes
    // "text/html".
    return contentType.split(';').first().trimmed().toLower();
}

// A web page or an error message where bytes of media belong.
bool looksLikeText(const QByteArray &head)
{
    // Only the first 64 bytes, trimmed and in lower case, are tested: markup, JSON, or a raw HTTP
    // status line carried in the body.
    const QByteArray start = head.left(64).trimmed().toLower();
    return start.startsWith('<') || start.startsWith('{') || start.startsWith('[')
        || start.startsWith("\xef\xbb\xbf<") || start.startsWith("http/");
}

bool isIsoBmffBox(const QByteArray &head)
{
    static const std::array<QByteArray, 8> boxes {
        "ftyp", "styp", "moof", "sidx", "emsg", "prft", "free", "mdat"};
    if (head.size() < 8)
        return false;
    // The box type sits in bytes 4 to 7, after the 4-byte size, and the size itself is not
    // checked.
    const QByteArray type = head.mid(4, 4);
    for (const QByteArray &box : boxes) {
        if (type == box)
            return true;
    }
    return false;
}

bool isPackedAudio(const QByteArray &head)
{
    if (head.startsWith("ID3"))
        return true;
    if (head.size() < 2)
        return false;
    const auto b0 = quint8(head[0]), b1 = quint8(head[1]);
    // For example 0xff 0xf1 passes, since the top three bits of the second byte are set.
    const bool frameSync = b0 == 0xff && (b1 & 0xe0) == 0xe0; // ADTS (and MPEG audio)
    const bool ac3Sync = b0 == 0x0b && b1 == 0x77;
    return frameSync || ac3Sync;
}

bool isWebVtt(const QByteArray &head)
{
    QByteArray text = head;
    if (text.startsWith("\xef\xbb\xbf"))
        text = text.mid(3);
    if (!text.startsWith("WEBVTT"))
        return false;
    // "WEBVTT" alone, or followed by a space, a tab or a line break.
    return text.size() == 6 || text[6] == ' ' || text[6] == '\t' || text[6] == '\n' || text[6] == '\r';
}

} // namespace

QString contentTypeProblem(MediaKind kind, const QByteArray &contentType)
{
    const QByteArray type = mimeType(contentType);
    // An answer with no Content-Type is left for the bytes to judge.
    if (type.isEmpty())
        return {};
    const bool page = type == "text/html" || type == "application/xhtml+xml" || type == "application/json"
        || type.endsWith("+json") || type == "application/problem+json";
    if (kind == MediaKind::WebVtt)
        return page
            ? QStringLiteral("an answer of type %1 where subtitles belong").arg(QString::fromLatin1(type))
            : QString();
    if (page || type.startsWith("text/"))
        return QStringLiteral("an answer of type %1 where media belongs").arg(QString::fromLatin1(type));
    return {};
}

MediaVerdict checkMedia(MediaKind kind, const QByteArray &head, qint64 size)
{
    if (size <= 0)
        return {QStringLiteral("an empty answer")};
    // Keys and encrypted segments are random bytes: only their length can be judged.
    if (kind == MediaKind::Aes128Key) {
        if (size == 16)
            return {};
        if (looksLikeText(head))
            return {QStringLiteral("a page of text where a key belongs")};
        // Only a wrong-length key that is no text is marked permanent; a page of text stays worth
        // asking for again.
        return {QStringLiteral("a key of %1 bytes, not 16").arg(size), true};
    }
    if (kind == MediaKind::Aes128Segment) {
        // For example 1504 bytes, 94 blocks, passes, and 1500 bytes fails.
        if (size % 16 == 0)
            return {};
        return {looksLikeText(head) ? QStringLiteral("a page of text where media belongs")
                                    : QStringLiteral("%1 bytes, not whole blocks of AES-128").arg(size)};
    }
    if (kind != MediaKind::WebVtt && looksLikeText(head))
        return {QStringLiteral("a page of text where media belongs")};
    switch (kind) {
    case MediaKind::TransportStream:
        // Byte 0 is tested, and byte 188, the start of the second packet, only when head reaches
        // that far.
        if (head[0] != char(0x47) || (head.size() > tsPacketBytes && head[tsPacketBytes] != char(0x47)))
            return {QStringLiteral("no MPEG-TS sync byte")};
        return {};
    case MediaKind::IsoBmff:
        return {isIsoBmffBox(head) ? QString() : QStringLiteral("no ISO BMFF box at the start")};
    case MediaKind::PackedAudio:
        return {isPackedAudio(head) ? QString() : QStringLiteral("neither an ID3 tag nor an audio frame")};
    case MediaKind::WebVtt:
        return {isWebVtt(head) ? QString() : QStringLiteral("no WEBVTT header")};
    case MediaKind::Aes128Key:
    case MediaKind::Aes128Segment:
        break;
    }
    return {};
}

} // namespace orvane::downloads
