#pragma once

#include <QString>
#include <QUrl>

namespace orvane {

// Sends diagnostics to an error-tracking server: breadcrumbs, captured messages and errors.
class CrashReporter
{
public:
    struct Options
    {
        QUrl dsn;            // the project address; empty keeps reports on this machine
        QString environment; // "development" or "production"
        QString release;
    };

    explicit CrashReporter(Options options);
    const Options &options() const { return m_options; }

private:
    Options m_options;
};

} // namespace orvane
