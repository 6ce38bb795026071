#include "Scrubbing.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace orvane::Scrubbing {

namespace {

const QString secretWords = QStringLiteral(
    "password|passwd|passphrase|pwd|secret|token|access_?token|refresh_?token|id_?token|jwt|api_?key|"
    "apikey|auth|authorization|cookie|set-cookie|session_?id|credentials?|private_?key");

const QRegularExpression &sensitiveKey()
{
    // Whole words inside a key: "access_token" and "userPassword" match, "author" does not.
    static const QRegularExpression re(
        QStringLiteral("(^|[_\\-.\\s]|(?<=[a-z]))(") + secretWords + QStringLiteral(")($|[_\\-.\\s])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

struct Rule
{
    QRegularExpression pattern;
    QString replacement;
};

const std::vector<Rule> &rules()
{
    static const QString f = QString::fromLatin1(filtered);
    static const std::vector<Rule> rules = [] {
        const auto ci = QRegularExpression::CaseInsensitiveOption;
        return std::vector<Rule> {
            // "Authorization: Bearer …" and "Basic …" (which must look like base64: a digit, a symbol or
            // mixed case; not a word).
            {QRegularExpression(QStringLiteral("\\b(Bearer)\\s+[A-Za-z0-9\\-._~+/]{6,}=*"), ci),
                QStringLiteral("\\1 ") + f},
            {QRegularExpression(QStringLiteral("\\b(Basic)\\s+(?=[A-Za-z0-9+/]*[0-9+/=]|[A-Za-z0-9+/"
                                               "]*[a-z][A-Za-z0-9+/]*[A-Z])[A-Za-z0-9+/]{8,}=*")),
                QStringLiteral("\\1 ") + f},
            // A JSON web token anywhere (three base64url parts, the first one a JSON header).
            {QRegularExpression(
                 QStringLiteral("\\beyJ[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]+\\.[A-Za-z0-9_\\-]*")),
                f},
            // A password in an address: scheme://user:password@host
            {QRegularExpression(QStringLiteral("(://[^/\\s:@]*:)[^/\\s@]+@")),
                QStringLiteral("\\1") + f + u'@'},
            // key=value, key: value, "key": "value" where the key names a secret.
            {QRegularExpression(QStringLiteral("((?:") + secretWords
                     + QStringLiteral(")[\"']?\\s*[:=]\\s*[\"']?)(?!(?:Bearer|Basic) )[^\"'\\s&,;}]+"),
                 ci),
                QStringLiteral("\\1") + f},
        };
    }();
    return rules;
}

QVariant scrubbed(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return text(value.toString());
    case QMetaType::QVariantMap:
        return map(value.toMap());
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &item : list)
            item = scrubbed(item);
        return list;
    }
    case QMetaType::QStringList: {
        QStringList list = value.toStringList();
        for (QString &item : list)
            item = text(item);
        return list;
    }
    default:
        return value;
    }
}

} // namespace

bool isSensitiveKey(const QString &key)
{
    return sensitiveKey().match(key).hasMatch();
}

QString text(const QString &input)
{
    QString out = input;
    for (const Rule &rule : rules())
        out.replace(rule.pattern, rule.replacement);
    return out;
}

QVariant value(const QString &key, const QVariant &value)
{
    if (isSensitiveKey(key) && !value.isNull())
        return QString::fromLatin1(filtered);
    return scrubbed(value);
}

QVariantMap map(const QVariantMap &input)
{
    QVariantMap out;
    for (auto it = input.begin(); it != input.end(); ++it)
        out.insert(it.key(), value(it.key(), it.value()));
    return out;
}

QJsonObject object(const QJsonObject &input)
{
    return QJsonObject::fromVariantMap(map(input.toVariantMap()));
}

} // namespace orvane::Scrubbing
