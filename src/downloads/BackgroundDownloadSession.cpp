/*
 * Implements DownloadTaskError's text, joining domain, code and description.
 */
#include "BackgroundDownloadSession.h"

namespace orvane {

QString DownloadTaskError::fullDescription() const
{
    return domain + u' ' + QString::number(code) + QStringLiteral(": ") + description;
}

} // namespace orvane
