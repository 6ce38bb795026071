/*
 * Converts a DownloadError to text and JSON and back. Descriptions are capped to maxTextBytes of
 * UTF-8 in both directions, so neither side stores or sends more.
 */
#include "DownloadError.h"

namespace orvane::downloads {

QString capText(const QString &text, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    qsizetype i = 0;
    // Walks code points and adds up their UTF-8 length. A surrogate pair is one four-byte
    // character, and a lone surrogate counts as three bytes. With maxBytes 4, "aé😀" keeps "aé": 1
    // + 2 = 3, and adding 4 would pass the limit.
    while (i < text.size()) {
        const char32_t c
            = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
            ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
            : char32_t(text.at(i).unicode());
        const qsizetype units = c > 0xFFFF ? 2 : 1;
        const qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + size > maxBytes)
            return text.left(i);
        bytes += size;
        i += units;
    }
    return text;
}

QString DownloadError::text() const
{
    return QStringLiteral("%1 %2: %3").arg(domain).arg(code).arg(description);
}

QJsonObject DownloadError::toJson() const
{
    return {{QStringLiteral("domain"), domain}, {QStringLiteral("code"), code},
        {QStringLiteral("description"), capText(description)}};
}

DownloadError DownloadError::fromJson(const QJsonObject &object)
{
    DownloadError e;
    e.domain = object.value(QStringLiteral("domain")).toString();
    e.code = object.value(QStringLiteral("code")).toInt();
    e.description = capText(object.value(QStringLiteral("description")).toString());
    return e;
}

} // namespace orvane::downloads
