#include "LaunchArguments.h"

#include <cstring>
#include <strings.h>

namespace orvane {

QStringList takeCallbackArguments(int argc, char **argv, const char *scheme)
{
    QStringList taken;
    const size_t schemeLength = std::strlen(scheme);
    for (int i = 1; i < argc; ++i) {
        char *argument = argv[i];
        if (!argument || ::strncasecmp(argument, scheme, schemeLength) != 0 || argument[schemeLength] != ':')
            continue;
        const size_t length = std::strlen(argument);
        taken << QString::fromLocal8Bit(argument, qsizetype(length));
        // volatile: the compiler may not drop a store to memory it sees no later read of.
        volatile char *bytes = argument;
        for (size_t j = 0; j < length; ++j)
            bytes[j] = 0;
    }
    return taken;
}

} // namespace orvane
