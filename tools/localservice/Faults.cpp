/*
 * Describes injected HTTP faults and keeps the active ones in a thread-shared table. A Fault comes
 * either from a JSON object or from a compact "PATH:key=value" spec, which is turned into JSON and
 * run through the same validation. Each added fault gets a rising generation number. For each
 * request path, take merges every matching fault into one FaultEffects, counts down the limited
 * ones and removes those used up. toJson writes back only the members that are set.
 */
#include "Faults.h"

#include "RequestLog.h"

#include <QJsonValue>

#include <algorithm>

namespace orvane::localservice {

QJsonObject Fault::toJson() const
{
    // Path and times are always written; every other member only when it differs from its unset
    // value.
    QJsonObject json {{"path", path}, {"times", times}};
    if (latency.count() > 0)
        json["latency"] = qint64(latency.count());
    if (status > 0)
        json["status"] = status;
    if (retryAfter >= 0)
        json["retryAfter"] = retryAfter;
    if (dropAfterBytes >= 0)
        json["dropAfterBytes"] = dropAfterBytes;
    if (shortBodyBytes >= 0)
        json["shortBodyBytes"] = shortBodyBytes;
    if (ignoreRange)
        json["ignoreRange"] = true;
    if (bytesPerSecond > 0)
        json["bytesPerSecond"] = bytesPerSecond;
    if (changeETag)
        json["changeETag"] = true;
    if (!redirect.isEmpty())
        json["redirect"] = redirect;
    if (!page.isEmpty())
        json["page"] = page;
    if (endless)
        json["endless"] = true;
    return json;
}

namespace {

// A missing key leaves *out unchanged and succeeds. The value must be a JSON number with no
// fractional part that is at least `minimum`: for "times", 2.5 or -2 fail while -1 passes.
bool readInteger(const QJsonObject &json, const char *key, qint64 minimum, qint64 *out, QString *error)
{
    const auto value = json.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    // A non-number reads as -1e300, which fails both the integer and the minimum test.
    const auto number = value.toDouble(-1e300);
    if (!value.isDouble() || number != static_cast<double>(static_cast<qint64>(number)) || number < minimum) {
        *error
            = QStringLiteral("\"%1\" must be an integer of at least %2").arg(QLatin1String(key)).arg(minimum);
        return false;
    }
    *out = static_cast<qint64>(number);
    return true;
}

bool readBool(const QJsonObject &json, const char *key, bool *out, QString *error)
{
    const auto value = json.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    if (!value.isBool()) {
        *error = QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key));
        return false;
    }
    *out = value.toBool();
    return true;
}

const QStringList knownKeys {"path", "times", "latency", "status", "retryAfter", "dropAfterBytes",
    "shortBodyBytes", "ignoreRange", "bytesPerSecond", "changeETag", "redirect", "page", "endless"};

} // namespace

std::optional<Fault> Fault::fromJson(const QJsonObject &json, QString *error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    // Keys outside knownKeys are refused, so a misspelt member fails instead of being silently
    // ignored.
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (!knownKeys.contains(it.key())) {
            *error = QStringLiteral("unknown fault member \"%1\"").arg(it.key());
            return std::nullopt;
        }
    }
    if (!json.value("path").isString() || !json.value("path").toString().startsWith(u'/')) {
        *error = QStringLiteral("\"path\" must be a string starting with \"/\"");
        return std::nullopt;
    }
    Fault fault;
    fault.path = json.value("path").toString();
    // These defaults apply when a key is absent: times -1 (unlimited), no latency, no status, and
    // retryAfter -1 (not sent).
    qint64 times = -1, latency = 0, status = 0, retryAfter = -1;
    bool ok = readInteger(json, "times", -1, &times, error)
        && readInteger(json, "latency", 0, &latency, error) && readInteger(json, "status", 0, &status, error)
        && readInteger(json, "retryAfter", 0, &retryAfter, error)
        && readInteger(json, "dropAfterBytes", 0, &fault.dropAfterBytes, error)
        && readInteger(json, "shortBodyBytes", 0, &fault.shortBodyBytes, error)
        && readInteger(json, "bytesPerSecond", 0, &fault.bytesPerSecond, error)
        && readBool(json, "ignoreRange", &fault.ignoreRange, error)
        && readBool(json, "changeETag", &fault.changeETag, error)
        && readBool(json, "endless", &fault.endless, error);
    if (!ok)
        return std::nullopt;
    const auto page = json.value("page");
    if (!page.isUndefined()) {
        fault.page = page.toString();
        if (fault.page != QLatin1String("html") && fault.page != QLatin1String("json")
            && fault.page != QLatin1String("text")) {
            *error = QStringLiteral("\"page\" must be \"html\", \"json\" or \"text\"");
            return std::nullopt;
        }
    }
    // Zero means no status override; any other value must lie in 100..599.
    if (status != 0 && (status < 100 || status > 599)) {
        *error = QStringLiteral("\"status\" must be an HTTP status code");
        return std::nullopt;
    }
    if (times == 0) {
        *error = QStringLiteral("\"times\" must be -1 (always) or at least 1");
        return std::nullopt;
    }
    const QJsonValue redirect = json.value("redirect");
    if (!redirect.isUndefined() && !redirect.isString()) {
        *error = QStringLiteral("\"redirect\" must be an address");
        return std::nullopt;
    }
    fault.redirect = redirect.toString();
    fault.times = int(times);
    fault.latency = std::chrono::milliseconds(latency);
    fault.status = int(status);
    fault.retryAfter = int(retryAfter);
    return fault;
}

// Example: "/media/x:status=503,times=2" gives path "/media/x" with status 503 and times 2.
std::optional<Fault> Fault::fromSpec(const QString &spec, QString *error)
{
    QString ignored;
    if (!error)
        error = &ignored;
    // The path may itself hold ':' only before the first '='-bearing pair, so split at the last ':'
    // that precedes the first '='.
    const auto firstEquals = spec.indexOf(u'=');
    // For "/a:b:latency=5", the last colon before the first '=' is chosen, so the path is "/a:b".
    // With no '=', "/x:ignoreRange" splits at its last colon.
    const auto colon = firstEquals < 0 ? spec.lastIndexOf(u':') : spec.lastIndexOf(u':', firstEquals);
    // A spec with no colon, or with the colon first (an empty path), is refused.
    if (colon <= 0) {
        *error = QStringLiteral("expected PATH:key=value[,key=value...]");
        return std::nullopt;
    }
    QJsonObject json {{"path", spec.left(colon)}};
    for (const auto &pair : spec.mid(colon + 1).split(u',', Qt::SkipEmptyParts)) {
        const auto equals = pair.indexOf(u'=');
        const auto key = (equals < 0 ? pair : pair.left(equals)).trimmed();
        // A bare key such as "endless" means true.
        const auto value = equals < 0 ? QStringLiteral("true") : pair.mid(equals + 1).trimmed();
        // Redirect stays text even when it looks like a number or boolean; other keys are typed by
        // their value.
        if (key == QLatin1String("redirect")) {
            json[key] = value;
            continue;
        }
        if (value == QLatin1String("true") || value == QLatin1String("false")) {
            json[key] = value == QLatin1String("true");
            continue;
        }
        bool isNumber = false;
        const auto number = value.toLongLong(&isNumber);
        // Page is the only other key allowed a non-numeric string; its allowed words are checked
        // in fromJson.
        if (!isNumber && key == QLatin1String("page")) {
            json[key] = value;
            continue;
        }
        if (!isNumber) {
            *error = QStringLiteral("\"%1\" needs a number, true or false").arg(key);
            return std::nullopt;
        }
        json[key] = number;
    }
    // All range and type checks happen in fromJson, shared with the JSON form.
    return fromJson(json, error);
}

void FaultTable::add(Fault fault)
{
    std::lock_guard lock(mutex_);
    // Generations keep increasing across clear(), so a later changeETag fault always carries a
    // larger number than an earlier one.
    entries_.append({std::move(fault), nextGeneration_++});
}

void FaultTable::clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
}

QList<Fault> FaultTable::list() const
{
    std::lock_guard lock(mutex_);
    QList<Fault> faults;
    for (const auto &entry : entries_)
        faults.append(entry.fault);
    return faults;
}

FaultEffects FaultTable::take(const QString &path)
{
    std::lock_guard lock(mutex_);
    FaultEffects effects;
    // A negative value counts as unset, and the smaller of two set values wins: 100 and 40 give
    // 40, while -1 and 40 give 40.
    auto keep = [](qint64 current, qint64 candidate) {
        return candidate < 0 ? current : current < 0 ? candidate : std::min(current, candidate);
    };
    for (auto &entry : entries_) {
        auto &fault = entry.fault;
        if (!pathMatches(fault.path, path))
            continue;
        // Latencies of all matching faults add up: 200 ms and 300 ms give 500 ms.
        effects.latency += fault.latency;
        // The first matching fault with a status wins, and its retryAfter comes with it, even when
        // that is -1.
        if (fault.status > 0 && effects.status == 0) {
            effects.status = fault.status;
            effects.retryAfter = fault.retryAfter;
        }
        effects.dropAfterBytes = keep(effects.dropAfterBytes, fault.dropAfterBytes);
        // The largest short-body count wins.
        effects.shortBodyBytes = std::max(effects.shortBodyBytes, fault.shortBodyBytes);
        effects.ignoreRange = effects.ignoreRange || fault.ignoreRange;
        // The slowest rate wins among faults that set one.
        if (fault.bytesPerSecond > 0)
            effects.bytesPerSecond = effects.bytesPerSecond > 0
                ? std::min(effects.bytesPerSecond, fault.bytesPerSecond)
                : fault.bytesPerSecond;
        if (effects.redirect.isEmpty())
            effects.redirect = fault.redirect;
        if (fault.changeETag)
            effects.etagGeneration = std::max(effects.etagGeneration, entry.generation);
        if (!fault.page.isEmpty() && effects.page.isEmpty())
            effects.page = fault.page;
        effects.endless = effects.endless || fault.endless;
        // Every matching fault uses up one of its times, even when another fault's status or
        // redirect won. A times of -1 is never decremented, so such a fault stays until clear().
        if (fault.times > 0)
            --fault.times;
    }
    // A fault that has just spent its last use still took effect on this request, and is removed
    // only afterwards.
    entries_.removeIf([](const Entry &entry) { return entry.fault.times == 0; });
    return effects;
}

} // namespace orvane::localservice
