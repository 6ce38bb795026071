#include "AnalyticsClient.h"

namespace orvane {

AnalyticsClient::AnalyticsClient(Configuration configuration)
    : m_configuration(std::move(configuration))
{
}

} // namespace orvane
