#pragma once

// Shared by the fetcher and service tests: the local service, byte-for-byte checks of a package
// against what the service serves, listings of what was written, and playing a package in libmpv.

#include "LocalService.h"
#include "PackageManifest.h"
#include "Synthetic.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <mpv/client.h>

#include <clocale>

namespace fetchtest {

using orvane::downloads::PackageManifest;

// The bytes the local service serves for a media address, or no value when we cannot tell.
inline std::optional<QByteArray> servedBytes(
    const orvane::localservice::LocalService &service, const QUrl &url, qint64 offset, qint64 length)
{
    const QString path = url.path();
    if (!path.startsWith(QLatin1String("/media/")))
        return std::nullopt;
    const QString relative = path.mid(7);
    const QString asset = relative.section(u'/', 0, 0);
    if (const auto shape = orvane::localservice::synthetic::parseAssetId(asset)) {
        static const QRegularExpression segment(QStringLiteral(R"(seg(\d{5})\.ts$)"));
        const auto match = segment.match(relative);
        if (!match.hasMatch())
            return std::nullopt;
        const qint64 start = offset < 0 ? 0 : offset;
        const qint64 size = length < 0 ? shape->segmentBytes - start : length;
        return orvane::localservice::synthetic::segmentBytes(match.captured(1).toInt(), start, size);
    }
    QFile file(service.mediaDir() + QStringLiteral("/assets/") + relative);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    if (offset >= 0) {
        file.seek(offset);
        return file.read(length);
    }
    return file.readAll();
}

// Every file the manifest lists is on disk, has its recorded size and hash, and holds exactly
// the bytes the service serves for its address.
inline bool sameAsServed(
    const orvane::localservice::LocalService &service, const QString &folder, QString *why)
{
    const auto manifest = orvane::downloads::loadManifest(folder);
    if (!manifest) {
        *why = QStringLiteral("no manifest");
        return false;
    }
    for (const auto &f : manifest->files) {
        QFile local(QDir(folder).filePath(f.path));
        if (!local.open(QIODevice::ReadOnly)) {
            *why = f.path + QStringLiteral(" is missing");
            return false;
        }
        const QByteArray bytes = local.readAll();
        const auto served = servedBytes(service, f.url, f.rangeOffset, f.rangeLength);
        if (!served || bytes != *served) {
            *why = f.path + QStringLiteral(" differs from what was served");
            return false;
        }
        if (bytes.size() != f.size
            || QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() != f.sha256) {
            *why = f.path + QStringLiteral(" does not match its manifest entry");
            return false;
        }
    }
    return true;
}

// Every regular file below root, relative to it.
inline QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root).relativeFilePath(it.next()));
    files.sort();
    return files;
}

inline qint64 bytesOnDisk(const QString &root)
{
    qint64 total = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

struct PlayResult
{
    bool loaded = false;
    bool reachedEnd = false;
    int endError = 0;
    double duration = 0;
    int videoTracks = 0;
    int audioTracks = 0;
};

// Plays a package's entry playlist to its end in libmpv, without a window or sound.
inline PlayResult playPackage(const QString &folder)
{
    PlayResult result;
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle *mpv = mpv_create();
    if (!mpv)
        return result;
    mpv_set_option_string(mpv, "vo", "null");
    mpv_set_option_string(mpv, "ao", "null");
    mpv_set_option_string(mpv, "untimed", "yes");
    // Null audio keeps real time unless told not to; a minute of film would take a minute.
    mpv_set_option_string(mpv, "ao-null-untimed", "yes");
    mpv_set_option_string(mpv, "demuxer", "lavf");
    mpv_set_option_string(mpv, "demuxer-lavf-format", "hls");
    mpv_set_option_string(mpv, "terminal", "no");
    if (mpv_initialize(mpv) < 0) {
        mpv_terminate_destroy(mpv);
        return result;
    }
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(QStringLiteral("master.m3u8")));
    const char *command[] = {"loadfile", path.constData(), nullptr};
    mpv_command(mpv, command);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        mpv_event *event = mpv_wait_event(mpv, 1.0);
        if (event->event_id == MPV_EVENT_FILE_LOADED) {
            result.loaded = true;
            mpv_get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &result.duration);
            int64_t count = 0;
            mpv_get_property(mpv, "track-list/count", MPV_FORMAT_INT64, &count);
            for (int64_t i = 0; i < count; ++i) {
                const QByteArray name = "track-list/" + QByteArray::number(qint64(i)) + "/type";
                char *type = mpv_get_property_string(mpv, name.constData());
                if (type && qstrcmp(type, "video") == 0)
                    ++result.videoTracks;
                if (type && qstrcmp(type, "audio") == 0)
                    ++result.audioTracks;
                mpv_free(type);
            }
        } else if (event->event_id == MPV_EVENT_END_FILE) {
            const auto *end = static_cast<mpv_event_end_file *>(event->data);
            result.reachedEnd = end->reason == MPV_END_FILE_REASON_EOF;
            result.endError = end->error;
            break;
        }
    }
    mpv_terminate_destroy(mpv);
    return result;
}

} // namespace fetchtest
