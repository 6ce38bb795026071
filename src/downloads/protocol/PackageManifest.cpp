#include "PackageManifest.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace orvane::downloads {

namespace {

QString sizeText(const QSize &s)
{
    return s.isValid() ? QStringLiteral("%1x%2").arg(s.width()).arg(s.height()) : QString();
}

QSize sizeFrom(const QString &text)
{
    const QStringList wh = text.split(u'x');
    return wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
}

} // namespace

QByteArray PackageManifest::toJson() const
{
    QJsonArray fileArray;
    for (const PackageFile &f : files) {
        QJsonObject o {
            {QStringLiteral("path"), f.path}, {QStringLiteral("url"), QString::fromUtf8(f.url.toEncoded())}};
        if (f.rangeOffset >= 0) {
            o.insert(QStringLiteral("rangeOffset"), f.rangeOffset);
            o.insert(QStringLiteral("rangeLength"), f.rangeLength);
        }
        if (f.size >= 0) {
            o.insert(QStringLiteral("size"), f.size);
            o.insert(QStringLiteral("sha256"), QString::fromLatin1(f.sha256));
        }
        fileArray.append(o);
    }
    QJsonObject v {{QStringLiteral("peakBitRate"), variant.peakBitRate},
        {QStringLiteral("url"), QString::fromUtf8(variant.url.toEncoded())}};
    if (variant.averageBitRate > 0)
        v.insert(QStringLiteral("averageBitRate"), variant.averageBitRate);
    if (variant.resolution.isValid())
        v.insert(QStringLiteral("resolution"), sizeText(variant.resolution));
    if (!variant.codecs.isEmpty())
        v.insert(QStringLiteral("codecs"), variant.codecs);
    QJsonObject root {
        {QStringLiteral("version"), currentVersion},
        {QStringLiteral("source"), QString::fromUtf8(source.toEncoded())},
        {QStringLiteral("variant"), v},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("entry"), QString::fromLatin1(entryPlaylist)},
        {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("files"), fileArray},
    };
    if (requestedPeakBitRate)
        root.insert(QStringLiteral("requestedPeakBitRate"), *requestedPeakBitRate);
    if (completedAt.isValid())
        root.insert(QStringLiteral("completedAt"), completedAt.toUTC().toString(Qt::ISODateWithMs));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<PackageManifest> PackageManifest::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    if (root.value(QStringLiteral("version")).toInt() != currentVersion
        || !root.value(QStringLiteral("source")).isString()
        || !root.value(QStringLiteral("complete")).isBool() || !root.value(QStringLiteral("files")).isArray())
        return std::nullopt;
    PackageManifest m;
    m.source = QUrl::fromEncoded(root.value(QStringLiteral("source")).toString().toUtf8());
    if (root.contains(QStringLiteral("requestedPeakBitRate")))
        m.requestedPeakBitRate = qint64(root.value(QStringLiteral("requestedPeakBitRate")).toDouble());
    const QJsonObject v = root.value(QStringLiteral("variant")).toObject();
    m.variant.peakBitRate = qint64(v.value(QStringLiteral("peakBitRate")).toDouble());
    m.variant.averageBitRate = qint64(v.value(QStringLiteral("averageBitRate")).toDouble());
    m.variant.resolution = sizeFrom(v.value(QStringLiteral("resolution")).toString());
    m.variant.codecs = v.value(QStringLiteral("codecs")).toString();
    m.variant.url = QUrl::fromEncoded(v.value(QStringLiteral("url")).toString().toUtf8());
    m.duration = root.value(QStringLiteral("duration")).toDouble();
    m.complete = root.value(QStringLiteral("complete")).toBool();
    m.createdAt
        = QDateTime::fromString(root.value(QStringLiteral("createdAt")).toString(), Qt::ISODateWithMs);
    m.completedAt
        = QDateTime::fromString(root.value(QStringLiteral("completedAt")).toString(), Qt::ISODateWithMs);
    for (const QJsonValue &value : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject o = value.toObject();
        PackageFile f;
        f.path = o.value(QStringLiteral("path")).toString();
        // A hand-edited manifest must not lead us outside the package either.
        if (f.path.isEmpty() || QDir::isAbsolutePath(f.path) || f.path.contains(QLatin1String(".."))
            || f.path.contains(u'\\'))
            return std::nullopt;
        f.url = QUrl::fromEncoded(o.value(QStringLiteral("url")).toString().toUtf8());
        f.rangeOffset = qint64(o.value(QStringLiteral("rangeOffset")).toDouble(-1));
        f.rangeLength = qint64(o.value(QStringLiteral("rangeLength")).toDouble(-1));
        f.size = qint64(o.value(QStringLiteral("size")).toDouble(-1));
        f.sha256 = o.value(QStringLiteral("sha256")).toString().toLatin1();
        m.files.append(f);
    }
    return m;
}

std::optional<PackageManifest> loadManifest(const QString &folder)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(PackageManifest::fileName));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<PackageManifest> manifest = PackageManifest::fromJson(file.readAll());
    file.close();
    if (!manifest)
        setAsideCorrupt(path);
    return manifest;
}

bool saveManifest(const QString &folder, const PackageManifest &manifest, QString *error)
{
    return writeFileAtomically(
        QDir(folder).filePath(QString::fromLatin1(PackageManifest::fileName)), manifest.toJson(), error);
}

std::optional<QString> findPackageInFolder(const QString &packagesFolder, const QUrl &source)
{
    const QDir dir(packagesFolder);
    std::optional<QString> best;
    QDateTime bestDate;
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        QFile file(QDir(entry.filePath()).filePath(QString::fromLatin1(PackageManifest::fileName)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const std::optional<PackageManifest> m = PackageManifest::fromJson(file.readAll());
        if (!m || !m->complete || m->source != source)
            continue;
        const QDateTime date = m->completedAt.isValid() ? m->completedAt : QFileInfo(file).lastModified();
        if (!best || date > bestDate) {
            best = entry.absoluteFilePath();
            bestDate = date;
        }
    }
    return best;
}

} // namespace orvane::downloads
