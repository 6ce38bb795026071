#pragma once

#include "CrashReporter.h"

// The process's diagnostics, for every subsystem: breadcrumbs, captured messages and errors and
// the current user go to the crash reporter the composition root has made current. Before that
// (and in tests that start none) every call does nothing.
namespace orvane::Diagnostics {

using Level = DiagnosticLevel;
using Contexts = CrashReporter::Contexts;

void breadcrumb(Level level, const QString &category, const QString &message, const QVariantMap &data = {});
void captureMessage(
    const QString &message, std::optional<Level> level = std::nullopt, const Contexts &contexts = {});
void captureError(const QString &type, const QString &description, const Contexts &contexts = {});
void captureError(const std::exception &error, const Contexts &contexts = {});
// A problem shown to the viewer, recorded at warning level; it changes nothing on screen.
void shown(const QString &message);
void setUser(const std::optional<QString> &userId, const std::optional<QString> &email);
void clearUser();

} // namespace orvane::Diagnostics
