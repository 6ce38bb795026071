/*
 * Reads an appcast (an RSS feed of releases) into items, orders version strings, picks the newest
 * release and turns HTML release notes into plain text. parseAppcast walks the rss root and its
 * channel elements, hands each item element to readItem, keeps only items that carry a build
 * version, and throws all of them away if the XML turns out to be broken anywhere. compareVersions
 * splits each string into tokens made of digit runs and letter runs, then compares the tokens
 * pairwise. isNewer decides with the display versions first and the builds second. newestItem
 * folds the list through isNewer.
 */
#include "Appcast.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace orvane {

namespace {

// Requires a valid URL with a host and an http or https scheme, so file: URLs and relative
// references never become a download page.
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// Either a run of digits, with number set and value its numeric value, or a run of letters,
// lower-cased into text.
struct Token
{
    bool number = false;
    qulonglong value = 0;
    QString text;
};

// Digit runs and letter runs become tokens, and any other character is dropped, so "1.0b2" gives
// [1, 0, "b", 2], "RC-1" gives ["rc", 1], and "1..2" tokenizes exactly like "1.2". A digit run too
// long for qulonglong converts to 0.
QList<Token> tokens(const QString &version)
{
    QList<Token> out;
    qsizetype i = 0;
    while (i < version.size()) {
        const QChar c = version.at(i);
        qsizetype j = i;
        if (c.isDigit()) {
            while (j < version.size() && version.at(j).isDigit())
                ++j;
            out.append({true, version.mid(i, j - i).toULongLong(), {}});
        } else if (c.isLetter()) {
            while (j < version.size() && version.at(j).isLetter())
                ++j;
            out.append({false, 0, version.mid(i, j - i).toLower()});
        } else {
            j = i + 1; // separators only split
        }
        i = j;
    }
    return out;
}

// Matches on the attribute's local name, so a prefixed attribute such as a namespaced version is
// found under its bare name. When the attribute is absent, the result is an empty URL.
QUrl urlAttribute(const QXmlStreamAttributes &attributes, QLatin1String name)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        if (attribute.name() == name)
            return QUrl(attribute.value().toString().trimmed());
    }
    return {};
}

QString attribute(const QXmlStreamAttributes &attributes, QLatin1String name)
{
    for (const QXmlStreamAttribute &attribute : attributes) {
        if (attribute.name() == name)
            return attribute.value().toString().trimmed();
    }
    return {};
}

// Reads one <item>; elements are matched by local name, whatever namespace prefix the feed uses
// for the version fields.
AppcastItem readItem(QXmlStreamReader &xml)
{
    AppcastItem item;
    // Each branch must consume its element, by reading its text or skipping it. The loop then
    // resumes at the next sibling and stops at the item's own end tag.
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QLatin1String("enclosure")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            item.enclosureURL = urlAttribute(attributes, QLatin1String("url"));
            // Enclosure attributes only fill fields that are still empty. A version or
            // shortVersionString element overwrites them whichever comes first, so elements win.
            if (item.version.isEmpty())
                item.version = attribute(attributes, QLatin1String("version"));
            if (item.shortVersion.isEmpty())
                item.shortVersion = attribute(attributes, QLatin1String("shortVersionString"));
            xml.skipCurrentElement();
        } else if (name == QLatin1String("title")) {
            // IncludeChildElements keeps the text of nested markup instead of raising an error.
            item.title = xml.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
        } else if (name == QLatin1String("version")) {
            item.version = xml.readElementText().trimmed();
        } else if (name == QLatin1String("shortVersionString")) {
            item.shortVersion = xml.readElementText().trimmed();
        } else if (name == QLatin1String("description")) {
            item.notes = plainTextFromHtml(xml.readElementText(QXmlStreamReader::IncludeChildElements));
        } else if (name == QLatin1String("releaseNotesLink")) {
            item.releaseNotesLink = QUrl(xml.readElementText().trimmed());
        } else if (name == QLatin1String("link")) {
            item.link = QUrl(xml.readElementText().trimmed());
        } else if (name == QLatin1String("pubDate")) {
            // Only RFC 2822 dates parse. Anything else leaves published as an invalid QDateTime.
            item.published = QDateTime::fromString(xml.readElementText().trimmed(), Qt::RFC2822Date);
        } else {
            xml.skipCurrentElement();
        }
    }
    return item;
}

} // namespace

// The release page comes first. The enclosure is used only when link is not an http(s) address.
QUrl AppcastItem::downloadPage() const
{
    if (isWebAddress(link))
        return link;
    if (isWebAddress(enclosureURL))
        return enclosureURL;
    return {};
}

AppcastParseResult parseAppcast(const QByteArray &document)
{
    AppcastParseResult result;
    QXmlStreamReader xml(document);
    // An empty document, a non-XML document and a root other than rss all stop here. A parser
    // error message is preferred when there is one.
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("rss")) {
        result.error = xml.hasError() ? xml.errorString() : QStringLiteral("not an RSS feed");
        return result;
    }
    // Children of rss other than channel are skipped. Every channel present is read, so items from
    // several channels are appended in document order.
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("channel")) {
            xml.skipCurrentElement();
            continue;
        }
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("item")) {
                AppcastItem item = readItem(xml);
                // Items without a build version are dropped, because isNewer and newestItem
                // compare builds.
                if (!item.version.isEmpty())
                    result.items.append(item);
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // An error found after items were read, such as a truncated download, discards them all. The
    // caller then gets an error, never a partial list.
    if (xml.hasError()) {
        result.items.clear();
        result.error = xml.errorString();
    }
    return result;
}

// Tokens are compared pairwise, for example "1.10" against "1.9" is [1,10] against [1,9], and 10 >
// 9 gives 1. Letter tokens compare as lower-cased strings by code point, so "alpha" < "beta" <
// "rc". A number facing a letter at the same position wins.
int compareVersions(const QString &a, const QString &b)
{
    const QList<Token> left = tokens(a);
    const QList<Token> right = tokens(b);
    const qsizetype common = std::min(left.size(), right.size());
    for (qsizetype i = 0; i < common; ++i) {
        const Token &l = left.at(i);
        const Token &r = right.at(i);
        if (l.number && r.number) {
            if (l.value != r.value)
                return l.value < r.value ? -1 : 1;
        } else if (!l.number && !r.number) {
            if (const int c = l.text.compare(r.text); c != 0)
                return c < 0 ? -1 : 1;
        } else {
            // "1.0.1" is after "1.0b1": a number outranks a pre-release mark.
            return l.number ? 1 : -1;
        }
    }
    // One is the other plus a tail: a pre-release tail makes it older, a non-zero number newer.
    const QList<Token> &longer = left.size() > right.size() ? left : right;
    // The sign is +1 when a has the longer list. For "1.0b2" against "1.0", the tail "b" returns
    // -1. For "1.0.0" against "1.0", the tail 0 is passed over and the loop falls through to 0.
    // For "1.0.0b1" against "1.0", the zero is passed over and then "b" gives -1.
    const int sign = left.size() > right.size() ? 1 : -1;
    for (qsizetype i = common; i < longer.size(); ++i) {
        if (!longer.at(i).number)
            return -sign;
        if (longer.at(i).value != 0)
            return sign;
    }
    return 0;
}

// With item "2.1" and current "2.0", the display versions decide true whatever the builds. When
// the display versions are equal or either is empty, the builds decide, with build "120" against
// "118" giving true. An empty currentBuild falls back to currentVersion.
bool isNewer(const AppcastItem &item, const QString &currentVersion, const QString &currentBuild)
{
    if (!item.shortVersion.isEmpty() && !currentVersion.isEmpty()) {
        if (const int c = compareVersions(item.shortVersion, currentVersion); c != 0)
            return c > 0;
    }
    return compareVersions(item.version, currentBuild.isEmpty() ? currentVersion : currentBuild) > 0;
}

// An item replaces the running newest only when strictly newer, so equal releases keep the first
// one in feed order. An empty list gives nullopt.
std::optional<AppcastItem> newestItem(const QList<AppcastItem> &items)
{
    std::optional<AppcastItem> newest;
    for (const AppcastItem &item : items) {
        if (!newest || isNewer(item, newest->shortVersion, newest->version))
            newest = item;
    }
    return newest;
}

// Source newlines become spaces first, so that only block-ending tags produce line breaks. List
// items get a bullet after their closing tags have become breaks. Entities are decoded after the
// tags are removed, so "&lt;b&gt;" survives as visible text. &amp; is decoded last, so "&amp;lt;"
// ends as "&lt;" and not "<".
QString plainTextFromHtml(const QString &html)
{
    static const QRegularExpression breaks(
        QStringLiteral("<\\s*(br|/p|/li|/h[1-6]|/div)\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression items(
        QStringLiteral("<\\s*li\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    // Matches three or more newlines with only whitespace between them, which are collapsed into a
    // single blank line at the end.
    static const QRegularExpression blankLines(QStringLiteral("\\n\\s*\\n(\\s*\\n)+"));
    static const QRegularExpression spaces(QStringLiteral("[ \\t]+"));
    QString text = html;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(breaks, QStringLiteral("\n"));
    text.replace(items, QStringLiteral("• "));
    text.remove(tags);
    text.replace(spaces, QStringLiteral(" "));
    const std::pair<const char *, const char *> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
        {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    for (const auto &[entity, character] : entities)
        text.replace(QLatin1String(entity), QLatin1String(character));
    // Trimming each line removes the spaces left on either side of a former tag before blank lines
    // are collapsed.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.trimmed();
    return lines.join(QLatin1Char('\n')).replace(blankLines, QStringLiteral("\n\n")).trimmed();
}

} // namespace orvane
