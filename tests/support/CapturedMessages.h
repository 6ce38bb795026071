#pragma once

#include "CrashReporter.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// The crash reporter's pending events whose message reads `text`, whether the reporter stored it
// plain or formatted.
inline QList<QJsonObject> capturedMessages(const orvane::CrashReporter &reporter, const QString &text)
{
    QList<QJsonObject> found;
    for (const QJsonObject &event : reporter.pendingEvents()) {
        const QJsonValue message = event.value("message");
        const QString formatted
            = message.isObject() ? message.toObject().value("formatted").toString() : message.toString();
        if (formatted == text)
            found << event;
    }
    return found;
}
