/*
 * Builds the process's single analytics client lazily from the main bundle's write key, endpoint
 * and support folder.
 */
#include "Usage.h"

#include "AnalyticsClient.h"
#include "Bundle.h"

namespace orvane::Usage {

AnalyticsClient *analytics()
{
    // The static initializer runs once; a missing or empty write key leaves it null for the whole
    // run.
    static const std::unique_ptr<AnalyticsClient> client = []() -> std::unique_ptr<AnalyticsClient> {
        const Bundle &bundle = Bundle::main();
        const auto writeKey = bundle.infoString(QLatin1String(Bundle::analyticsWriteKeyKey));
        if (!writeKey)
            return nullptr;
        return std::make_unique<AnalyticsClient>(AnalyticsClient::Configuration{
            *writeKey, bundle.analyticsEndpoint(), bundle.supportFolderPath() + QStringLiteral("/Analytics"), true});
    }();
    return client.get();
}

} // namespace orvane::Usage
