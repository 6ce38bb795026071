/*
 * Keeps analytics messages in an in-memory JSON queue. track and identify build a message and pass
 * it to enqueue, which stamps a fresh id, a UTC timestamp and the current user id before
 * appending; reset only affects messages enqueued afterwards.
 */
#include "AnalyticsClient.h"

#include <QDateTime>
#include <QJsonArray>
#include <QUuid>

namespace orvane {

AnalyticsClient::AnalyticsClient(Configuration configuration, QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
{
}

AnalyticsClient::~AnalyticsClient() = default;

void AnalyticsClient::track(const QString &event, const QVariantMap &properties)
{
    enqueue({{"type", "track"}, {"event", event}, {"properties", QJsonObject::fromVariantMap(properties)}});
}

void AnalyticsClient::identify(const QString &userId, const QVariantMap &traits)
{
    // Set before enqueue so that the identify message itself carries the userId.
    m_userId = userId;
    enqueue({{"type", "identify"}, {"traits", QJsonObject::fromVariantMap(traits)}});
}

void AnalyticsClient::reset()
{
    m_userId.clear();
}

QList<QJsonObject> AnalyticsClient::pendingMessages() const
{
    return m_queue;
}

QStringList AnalyticsClient::pendingUploads() const
{
    QStringList ids;
    for (const QJsonObject &message : m_queue)
        ids << message.value(QLatin1String("messageId")).toString();
    return ids;
}

void AnalyticsClient::enqueue(QJsonObject message)
{
    message.insert(QLatin1String("messageId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    message.insert(QLatin1String("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    if (!m_userId.isEmpty())
        message.insert(QLatin1String("userId"), m_userId);
    m_queue.append(message);
    // Oldest messages go first: with a limit of 1000, the 1001st message drops the first; a limit
    // of zero or less empties the queue.
    while (m_queue.size() > m_configuration.maxQueuedMessages)
        m_queue.removeFirst();
}

} // namespace orvane
