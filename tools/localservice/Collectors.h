#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace orvane::localservice {

// One upload to the analytics endpoint, as received.
struct AnalyticsUpload
{
    QString path; // "/analytics/v1/batch", "/analytics/v1/track" or "/analytics/v1/identify"
    QString writeKey; // the user name of the basic authentication
    QJsonObject body;
    QDateTime received;

    // The messages it carried: the "batch" list, or the body itself for a single message.
    QJsonArray messages() const;
};

// One item of an error-tracker envelope.
struct EnvelopeItem
{
    QJsonObject header;
    QByteArray payload;
    QJsonObject json() const; // the payload as a JSON object, empty when it is not one
};

struct ErrorEnvelope
{
    QString projectId;
    QJsonObject header;
    QList<EnvelopeItem> items;
    QDateTime received;
};

// One release in the update feed.
struct AppcastRelease
{
    QString shortVersion; // "1.2.0"
    QString build; // the build number, compared by the updater
    QString title; // empty: "Version " + shortVersion
    QString notesHtml; // the item's description
    QString downloadPage; // the item's link; empty: {origin}/download
    QString releaseNotesLink;
    QDateTime published;
};

// Parses an envelope: a header line, then items each made of a header line and a payload whose
// size is the item header's "length" (or, without one, up to the next newline). Returns false
// with a reason for anything malformed.
bool parseEnvelope(const QByteArray &body, ErrorEnvelope *envelope, QString *error);

// The feed document for these releases, newest first as given. `origin` fills in the defaults.
QByteArray appcastXml(const QList<AppcastRelease> &releases, const QString &origin);

} // namespace orvane::localservice
