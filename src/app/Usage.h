#pragma once

#include <memory>

namespace orvane {

class AnalyticsClient;

// The app's layer over the analytics client. There is a client only when the build carries a
// write key; without one every operation does nothing.
namespace Usage {

// Created on first use and kept for the whole run; null without a write key.
AnalyticsClient *analytics();

} // namespace Usage
} // namespace orvane
