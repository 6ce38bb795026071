#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane {

// One release in an appcast feed (an RSS 2.0 channel whose items carry a build version, a
// display version, notes and an enclosure or download page).
struct AppcastItem
{
    QString title;
    QString version; // the build, compared with the running build
    QString shortVersion; // the version shown to people
    QString notes; // plain text
    QUrl releaseNotesLink;
    QUrl link; // the release's web page
    QUrl enclosureURL;
    QDateTime published;

    QString displayVersion() const { return shortVersion.isEmpty() ? version : shortVersion; }
    // Where the viewer is sent to get it: the web page, else the enclosure; http(s) only.
    QUrl downloadPage() const;
};

struct AppcastParseResult
{
    QList<AppcastItem> items; // those with a version, in feed order
    QString error; // set when the document is not an RSS feed
    bool ok() const { return error.isEmpty(); }
};
AppcastParseResult parseAppcast(const QByteArray &document);

// Orders version strings the way release numbering reads: numbers numerically ("1.10" after
// "1.9"), a letter part marks a pre-release of what precedes it ("1.0b2" before "1.0"), and
// trailing zeros do not count ("1.0" equals "1.0.0"). Negative, zero or positive.
int compareVersions(const QString &a, const QString &b);

// Whether the item is newer than the running version and build: the display versions decide
// when both are known and differ, otherwise the builds.
bool isNewer(const AppcastItem &item, const QString &currentVersion, const QString &currentBuild);
// The newest of the items, if any.
std::optional<AppcastItem> newestItem(const QList<AppcastItem> &items);

// Release notes written in HTML, as plain text with paragraph and line breaks kept.
QString plainTextFromHtml(const QString &html);

} // namespace orvane
