#pragma once

#include <QStringList>

namespace orvane::downloads {

// `orvane-downloadd fetch URL --into DIR [--peak-bit-rate N]`: one package in the foreground with
// a progress line on standard error. Returns the process exit code.
int runFetchCommand(const QStringList &arguments);

} // namespace orvane::downloads
