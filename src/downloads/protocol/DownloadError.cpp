#include "DownloadError.h"

namespace orvane::downloads {

QString DownloadError::text() const
{
    return QStringLiteral("%1 %2: %3").arg(domain).arg(code).arg(description);
}

QJsonObject DownloadError::toJson() const
{
    return {{QStringLiteral("domain"), domain}, {QStringLiteral("code"), code},
        {QStringLiteral("description"), description}};
}

DownloadError DownloadError::fromJson(const QJsonObject &object)
{
    DownloadError e;
    e.domain = object.value(QStringLiteral("domain")).toString();
    e.code = object.value(QStringLiteral("code")).toInt();
    e.description = object.value(QStringLiteral("description")).toString();
    return e;
}

} // namespace orvane::downloads
