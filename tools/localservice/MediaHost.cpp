// The media host (HLS programmes, generated and synthetic) and the image host.

#include "ServiceImpl.h"
#include "Synthetic.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace orvane::localservice {

namespace {

// Compares the suffix case-insensitively, so "SEG001.TS" is served as video/mp2t; an unknown
// suffix, or none, falls back to application/octet-stream.
std::string contentTypeOf(const QString &path)
{
    const auto suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("m3u8"))
        return "application/vnd.apple.mpegurl";
    if (suffix == QLatin1String("ts"))
        return "video/mp2t";
    if (suffix == QLatin1String("m4s"))
        return "video/iso.segment";
    if (suffix == QLatin1String("mp4"))
        return "video/mp4";
    if (suffix == QLatin1String("vtt"))
        return "text/vtt; charset=utf-8";
    if (suffix == QLatin1String("png"))
        return "image/png";
    return "application/octet-stream";
}

// A path taken from a request, checked to stay inside its root.
std::optional<QString> resolveInside(const QString &root, const QString &relative)
{
    // Each slash-separated part is checked before the file system is touched: "../x", "a//b", a
    // leading or trailing slash, "." and any backslash all give nullopt.
    const auto parts = relative.split(u'/');
    for (const auto &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")
            || part.contains(u'\\'))
            return std::nullopt;
    }
    // Links are resolved before comparing, so a link inside the root that points outside is
    // refused. Adding the slash stops a sibling such as "assets2" from passing as "assets". A
    // missing root or a path that is not a regular file is refused too.
    const QFileInfo info(root + u'/' + relative);
    const auto canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (!info.isFile() || canonicalRoot.isEmpty()
        || !info.canonicalFilePath().startsWith(canonicalRoot + u'/'))
        return std::nullopt;
    // Gives back the path as joined under the root, not the canonical one.
    return info.filePath();
}

QString etagOf(qint64 size, qint64 modified, int generation)
{
    // Size and modification time in hex. For example, size 4096 and time 255 give "1000-ff", and
    // generation 2 makes the tag "\"1000-ff-g2\"". A generation of zero or below adds nothing.
    auto tag = QStringLiteral("%1-%2").arg(size, 0, 16).arg(modified, 0, 16);
    if (generation > 0)
        tag += QStringLiteral("-g%1").arg(generation);
    return u'"' + tag + u'"';
}

// Brings the request's ranges within the body, as HTTP asks: an end past the body stops at its
// last byte, a suffix longer than the body is the whole body, and a range that starts past the
// end is dropped. False when ranges were asked and none is left.
bool clampRanges(const httplib::Request &req, qint64 size)
{
    // The parsed ranges are rewritten in place on the request, so the response is built from the
    // clamped list.
    auto &ranges = const_cast<httplib::Request &>(req).ranges;
    if (ranges.empty())
        return true;
    httplib::Ranges kept;
    for (auto [first, last] : ranges) {
        // For a 1000-byte body, a suffix of 300 bytes becomes 700–999, and a suffix of 2000
        // becomes 0–999. An open end ("900-") becomes 900–999, while "1200-" is dropped. On an
        // empty body every range is dropped, which leads to a 416.
        if (first < 0) { // the last `last` bytes
            if (last <= 0)
                continue;
            first = std::max<ssize_t>(0, ssize_t(size) - last);
            last = ssize_t(size) - 1;
        } else if (last < 0 || last >= ssize_t(size)) {
            last = ssize_t(size) - 1;
        }
        if (first >= ssize_t(size) || first > last)
            continue;
        kept.emplace_back(first, last);
    }
    ranges = std::move(kept);
    return !ranges.empty();
}

} // namespace

void LocalService::Impl::serveBody(const httplib::Request &req, httplib::Response &res, qint64 size,
    const QString &etag, const std::string &contentType, Fill fill)
{
    // A resumed download that names an older version gets the whole new body, as HTTP asks.
    if (req.has_header("If-Range") && qs(req.get_header_value("If-Range")) != etag)
        dropRanges(req);
    if (!clampRanges(req, size)) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        sendError(req, res, 416, QStringLiteral("Range not satisfiable"));
        return;
    }
    res.set_header("ETag", etag.toStdString());
    res.set_header("Accept-Ranges", "bytes");
    provide(res, size, contentType, std::move(fill));
}

void LocalService::Impl::serveFile(
    const httplib::Request &req, httplib::Response &res, const QString &root, const QString &relative)
{
    // A path that escapes the root, is missing or is not a file gets the same 404 as a file that
    // cannot be opened.
    const auto path = resolveInside(root, relative);
    if (!path) {
        sendError(req, res, 404, QStringLiteral("No such file"));
        return;
    }
    const QFileInfo info(*path);
    // The file is shared with the fill lambda, which is stored by value and may run after
    // serveFile returns. The file stays open as long as that lambda lives.
    auto file = std::make_shared<QFile>(*path);
    if (!file->open(QIODevice::ReadOnly)) {
        sendError(req, res, 404, QStringLiteral("No such file"));
        return;
    }
    // The modification time is in milliseconds, so rewriting a file with the same size still
    // changes its tag.
    const auto etag = etagOf(info.size(), info.lastModified().toMSecsSinceEpoch(), exchangeETagGeneration());
    serveBody(
        req, res, info.size(), etag, contentTypeOf(*path), [file](qint64 offset, char *out, qint64 length) {
            // A file cut short meanwhile leaves zeros rather than stale buffer bytes.
            std::fill_n(out, length, 0);
            // When the seek fails or the read comes up short, the rest of the chunk stays
            // zero-filled.
            if (file->seek(offset))
                file->read(out, length);
        });
}

void LocalService::Impl::installMediaHost()
{
    auto &svr = *server;
    // The first part of the path is the asset id. For "abc/hls/master.m3u8" the id is "abc", which
    // is looked up under mediaDir/assets; ids starting with "synthetic" are built in memory from
    // the rest of the path instead.
    svr.Get(R"(/media/(.+))", [this](const httplib::Request &req, httplib::Response &res) {
        const auto relative = qs(req.matches[1]);
        const auto assetId = relative.section(u'/', 0, 0);
        if (assetId.startsWith(QLatin1String("synthetic"))) {
            serveSynthetic(req, res, assetId, relative.section(u'/', 1));
            return;
        }
        serveFile(req, res, mediaDir + QStringLiteral("/assets"), relative);
    });
    // Banners come as generated, whatever width ("w") and format ("auto") are asked for.
    svr.Get(R"(/images/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        // The pattern takes one path segment only, resolved under mediaDir/images.
        serveFile(req, res, mediaDir + QStringLiteral("/images"), qs(req.matches[1]));
    });
}

void LocalService::Impl::serveSynthetic(
    const httplib::Request &req, httplib::Response &res, const QString &assetId, const QString &rest)
{
    // An id that parseAssetId cannot read gets a 404.
    const auto shape = synthetic::parseAssetId(assetId);
    if (!shape) {
        sendError(req, res, 404, QStringLiteral("No such synthetic programme"));
        return;
    }
    // One generation value is taken per request and shared by every tag this request builds.
    const auto generation = exchangeETagGeneration();
    const auto serveText = [&](QByteArray text) {
        // Playlist tags use the text size with a time of 0, so identical text at the same
        // generation gets the same tag.
        const auto etag = etagOf(text.size(), 0, generation);
        auto shared = std::make_shared<const QByteArray>(std::move(text));
        serveBody(req, res, shared->size(), etag, "application/vnd.apple.mpegurl",
            [shared](qint64 offset, char *out, qint64 length) {
                std::copy_n(shared->constData() + offset, length, out);
            });
    };
    if (rest == QLatin1String("hls/master.m3u8"))
        return serveText(synthetic::masterPlaylist(*shape));
    if (rest == QLatin1String("hls/video/index.m3u8"))
        return serveText(synthetic::mediaPlaylist(*shape));
    // Exactly five digits are required: "seg00003.ts" is segment 3, while "seg3.ts" does not match
    // and becomes -1.
    static const QRegularExpression segmentPattern(QStringLiteral(R"(^hls/video/seg(\d{5})\.ts$)"));
    const auto match = segmentPattern.match(rest);
    const auto segment = match.hasMatch() ? match.captured(1).toInt() : -1;
    // Both a non-matching name and an index at or past shape->segments end in a 404.
    if (segment < 0 || segment >= shape->segments) {
        sendError(req, res, 404, QStringLiteral("No such file"));
        return;
    }
    // The segment index stands in the tag's time position, so segments of equal size still get
    // distinct tags.
    serveBody(req, res, shape->segmentBytes, etagOf(shape->segmentBytes, segment, generation), "video/mp2t",
        [segment](
            qint64 offset, char *out, qint64 length) { synthetic::fill(segment, offset, out, length); });
}

} // namespace orvane::localservice
