// A real process that plays a film and reports to a real analytics server, leaving on a
// termination signal the way the app does: for tst_termination.
#include "AnalyticsClient.h"
#include "MediaPlayer.h"
#include "PlayerController.h"
#include "TerminationSignals.h"
#include "Usage.h"

#include <QCoreApplication>
#include <QUrl>

#include <clocale>
#include <cstdio>

using namespace orvane;

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");

    AnalyticsClient::Configuration configuration;
    configuration.writeKey = QStringLiteral("local-write-key");
    configuration.endpoint = QUrl(qEnvironmentVariable("ORVANE_ANALYTICS_ENDPOINT"));
    configuration.storageDir = qEnvironmentVariable("ORVANE_ANALYTICS_STORAGE");
    configuration.trackApplicationLifecycleEvents = false;
    // Nothing leaves on its own while the film plays: only the termination step sends.
    configuration.flushAt = 1000;
    configuration.flushInterval = std::chrono::hours(1);
    AnalyticsClient analytics(configuration);
    UsageReporter usage(&analytics);

    MediaPlayer::Options options;
    options.videoOutput = QStringLiteral("null");
    options.audioOutput = QStringLiteral("null");
    PlayerController controller(options, &usage);

    TerminationSignals terminationSignals;
    QObject::connect(
        &terminationSignals, &TerminationSignals::received, &application, &QCoreApplication::quit);

    QObject::connect(controller.player(), &MediaPlayer::timeControlStatusChanged, &application,
        [](MediaPlayer::TimeControlStatus status) {
            if (status == MediaPlayer::TimeControlStatus::Playing) {
                std::puts("playing");
                std::fflush(stdout);
            }
        });
    const QString title = QStringLiteral("The Long Quiet");
    controller.load(QUrl::fromLocalFile(qEnvironmentVariable("ORVANE_PACKAGE")), title, std::nullopt,
        std::nullopt, Usage::screening(QStringLiteral("s-terminated"), title, std::nullopt));
    return QCoreApplication::exec();
}
