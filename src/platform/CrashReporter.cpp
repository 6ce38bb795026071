/*
 * Only stores the given options; construction does nothing else.
 */
#include "CrashReporter.h"

namespace orvane {

CrashReporter::CrashReporter(Options options)
    : m_options(std::move(options))
{
}

} // namespace orvane
