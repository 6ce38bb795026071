#include "Diagnostics.h"

namespace orvane::Diagnostics {

void breadcrumb(Level level, const QString &category, const QString &message, const QVariantMap &data)
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->addBreadcrumb(level, category, message, data);
}

void captureMessage(const QString &message, std::optional<Level> level, const Contexts &contexts)
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->captureMessage(message, level, contexts);
}

void shown(const QString &message)
{
    captureMessage(message, Level::Warning);
}

void captureError(const QString &type, const QString &description, const Contexts &contexts)
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->captureError(type, description, contexts);
}

void captureError(const std::exception &error, const Contexts &contexts)
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->captureError(error, contexts);
}

void setUser(const std::optional<QString> &userId, const std::optional<QString> &email)
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->setUser({userId, email});
}

void clearUser()
{
    if (CrashReporter *reporter = CrashReporter::current())
        reporter->clearUser();
}

} // namespace orvane::Diagnostics
