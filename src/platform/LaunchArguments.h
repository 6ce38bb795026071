#pragma once

#include <QStringList>

namespace orvane {

// The sign-in callback addresses among a launch's arguments, taken out of the process's command
// line as they are read: the address carries the sign-in token, and any local user can read a
// command line (/proc/PID/cmdline, ps). Each one is overwritten in place with zero bytes, so it is
// gone for the process's whole life, also when the callback is what started the app. Call it
// first thing in main, before anything else reads argv.
QStringList takeCallbackArguments(int argc, char **argv, const char *scheme);

} // namespace orvane
