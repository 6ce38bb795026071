/*
 * Checks an appcast feed for a newer release, on a timer and on request, and reports each result
 * through checkFinished. start must run first: it enables checking only when a feed URL is set and
 * arms a single-shot timer. Each firing of that timer re-arms it for one interval and records the
 * time in a JSON file under stateDir, so the next run of the app can pick up the schedule.
 * m_canCheck is cleared while a request is in flight, and both kinds of check are ignored then.
 * finishCheck turns the reply into an UpdateCheckResult through parseAppcast, newestItem and
 * isNewer.
 */
#include "Updater.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcUpdater, "orvane.platform.updater")

namespace orvane {

namespace {

// Stored inside Options::stateDir. The file holds one key, lastCheck, as an ISO date with
// milliseconds in UTC.
constexpr auto stateFileName = "updater.json";
// 4 MiB. The downloadProgress handler aborts the reply once more than this has arrived.
constexpr qint64 maxFeedBytes = 4 * 1024 * 1024;

} // namespace

QString UpdateCheckResult::title(const QString &appName) const
{
    switch (outcome) {
    case Outcome::UpToDate:
        return QStringLiteral("You're up to date");
    case Outcome::UpdateAvailable:
        return QStringLiteral("A new version of %1 is available").arg(appName);
    case Outcome::Failed:
        return QStringLiteral("Could not check for updates");
    }
    // Each enumerator returns above, so control only reaches here with a value outside the enum.
    Q_UNREACHABLE();
}

QString UpdateCheckResult::message(const QString &appName, const QString &currentVersion) const
{
    switch (outcome) {
    case Outcome::UpToDate:
        return QStringLiteral("%1 %2 is the newest version available.").arg(appName, currentVersion);
    case Outcome::UpdateAvailable:
        // Without an item the version slot is filled with an empty string.
        return QStringLiteral("%1 %2 is available; you have %3.")
            .arg(appName, item ? item->displayVersion() : QString(), currentVersion);
    case Outcome::Failed:
        return QStringLiteral("The update information could not be loaded. Please try again later.");
    }
    Q_UNREACHABLE();
}

Updater::Updater(QUrl feedURL, QString currentVersion, QObject *parent)
    : Updater(Options {std::move(feedURL), std::move(currentVersion)}, parent)
{
}

Updater::Updater(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // Registers the type so that checkFinished can carry it over queued connections and through
    // QVariant.
    qRegisterMetaType<UpdateCheckResult>();
    m_automaticTimer.setSingleShot(true);
    connect(&m_automaticTimer, &QTimer::timeout, this, &Updater::checkInBackground);
}

Updater::~Updater() = default;

// Calling this a second time does nothing. The delay is the larger of firstCheckDelay and the time
// left until the last check plus one interval, and the time left is capped at one interval. For
// example, with 24 h and 60 s, a check 23 h ago waits 1 h, while a check 30 h ago gives a negative
// remainder and waits 60 s.
void Updater::start()
{
    if (m_started)
        return;
    m_started = true;
    // Without a feed there is nothing to check against.
    const bool haveFeed = m_options.feedURL.isValid() && !m_options.feedURL.isEmpty();
    setCanCheck(haveFeed);
    if (!haveFeed)
        return;
    milliseconds delay = m_options.firstCheckDelay;
    if (const auto last = lastAutomaticCheck()) {
        const qint64 untilDue
            = QDateTime::currentDateTimeUtc().msecsTo(last->addMSecs(m_options.checkInterval.count()));
        delay = std::max(delay, milliseconds(std::min(untilDue, qint64(m_options.checkInterval.count()))));
    }
    scheduleAutomaticCheck(delay);
}

void Updater::scheduleAutomaticCheck(milliseconds delay)
{
    // Stored for nextAutomaticCheck, which reports it only while the timer is still active.
    m_nextAutomaticCheck = QDateTime::currentDateTimeUtc().addMSecs(delay.count());
    m_automaticTimer.start(delay);
}

std::optional<QDateTime> Updater::nextAutomaticCheck() const
{
    if (!m_automaticTimer.isActive())
        return std::nullopt;
    return m_nextAutomaticCheck;
}

// A request made while a check runs, before start, or without a feed is dropped, not queued.
void Updater::checkForUpdates()
{
    if (m_canCheck)
        runCheck(true);
}

void Updater::checkInBackground()
{
    // Rescheduling and recording happen before the check and whatever its outcome, so a failed or
    // skipped check still counts and the next one comes one interval later.
    scheduleAutomaticCheck(m_options.checkInterval);
    rememberAutomaticCheck(QDateTime::currentDateTimeUtc());
    if (m_canCheck)
        runCheck(false);
}

void Updater::runCheck(bool userInitiated)
{
    // Cleared before the request and set again in finishCheck, which keeps two checks from
    // overlapping.
    setCanCheck(false);
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(m_options.feedURL);
    // Times out after 30 s without any data arriving.
    request.setTransferTimeout(30000);
    // Redirects are followed except those from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    m_reply = m_network->get(request);
    // A feed larger than any real one is not read to the end.
    connect(
        m_reply, &QNetworkReply::downloadProgress, this, [reply = m_reply.data()](qint64 received, qint64) {
            if (received > maxFeedBytes)
                reply->abort();
        });
    // finishCheck runs once per reply, and the this context drops the connection if the Updater is
    // destroyed first.
    connect(m_reply, &QNetworkReply::finished, this,
        [this, reply = m_reply.data(), userInitiated] { finishCheck(reply, userInitiated); });
}

void Updater::finishCheck(QNetworkReply *reply, bool userInitiated)
{
    // The delete is deferred because this runs inside the reply's own finished signal, and the
    // reply is still read below.
    reply->deleteLater();
    m_reply.clear();
    UpdateCheckResult result;
    result.userInitiated = userInitiated;
    // The status is 0 when there is no HTTP status, which the http test below lets through for
    // file: feeds. Over http, a status outside 200–299, for example a redirect that was not
    // followed, counts as a failure even when the reply reports no error.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A feed may also be a local file (no HTTP status then).
    const bool http = m_options.feedURL.scheme().startsWith(QLatin1String("http"));
    if (reply->error() != QNetworkReply::NoError || (http && (status < 200 || status >= 300))) {
        result.error = QStringLiteral("the feed could not be loaded (status %1): %2")
                           .arg(status)
                           .arg(reply->errorString());
    } else {
        const AppcastParseResult feed = parseAppcast(reply->readAll());
        if (!feed.ok()) {
            result.error = QStringLiteral("the feed does not parse: ") + feed.error;
        } else if (const auto newest = newestItem(feed.items);
                   newest && isNewer(*newest, m_options.currentVersion, m_options.currentBuild)) {
            result.outcome = UpdateCheckResult::Outcome::UpdateAvailable;
            result.item = newest;
        } else {
            result.outcome = UpdateCheckResult::Outcome::UpToDate;
        }
    }
    // outcome stays Failed, its default, exactly when error was set, because only the two success
    // branches change it.
    if (!result.error.isEmpty())
        qCInfo(lcUpdater).noquote() << "update check failed:" << result.error;
    m_lastResult = result;
    setCanCheck(true);
    // The daily check speaks only when it has something new; its failures stay quiet.
    const bool show = userInitiated || result.outcome == UpdateCheckResult::Outcome::UpdateAvailable;
    Q_EMIT checkFinished(result, show);
}

// A missing directory or file, unreadable JSON, a missing key or an unparsable date all give
// nullopt. start then falls back to firstCheckDelay alone.
std::optional<QDateTime> Updater::lastAutomaticCheck() const
{
    if (m_options.stateDir.isEmpty())
        return std::nullopt;
    QFile file(QDir(m_options.stateDir).filePath(QLatin1String(stateFileName)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QDateTime last = QDateTime::fromString(
        QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("lastCheck")).toString(),
        Qt::ISODateWithMs);
    // A time in the future (a clock set back) would postpone checks for good; ignore it.
    if (!last.isValid() || last > QDateTime::currentDateTimeUtc())
        return std::nullopt;
    return last;
}

void Updater::rememberAutomaticCheck(const QDateTime &when) const
{
    if (m_options.stateDir.isEmpty())
        return;
    // The directory is created on the first write. A failed write is only logged, and the timer
    // keeps running in this process.
    QDir().mkpath(m_options.stateDir);
    const QJsonObject state {{QStringLiteral("lastCheck"), when.toUTC().toString(Qt::ISODateWithMs)}};
    QString error;
    if (!writeFileAtomically(QDir(m_options.stateDir).filePath(QLatin1String(stateFileName)),
            QJsonDocument(state).toJson(), &error))
        qCInfo(lcUpdater) << "could not remember the last update check:" << error;
}

// Emits only on an actual change, so repeated calls with the same value stay quiet.
void Updater::setCanCheck(bool canCheck)
{
    if (m_canCheck == canCheck)
        return;
    m_canCheck = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

} // namespace orvane
