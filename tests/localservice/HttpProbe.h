/*
 * Sends one HTTP request through a QNetworkAccessManager and blocks on a QSignalSpy until the
 * reply finishes or the wait runs out. It then copies status, error, body and headers into an
 * HttpAnswer, lower-casing header names so header() lookups ignore case. Redirects are not
 * followed, so a 302 and its Location header reach the test. get and post are thin wrappers over
 * send.
 */
#pragma once

// A small synchronous HTTP client for the local service's tests: one request, waited for with a
// hard limit, with everything a contract check needs.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include <map>

struct HttpAnswer
{
    // Stays 0 when the reply has no HTTP status, as with a connection error or a timeout.
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    // A body that is not a JSON object gives an empty object.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QJsonValue jsonValue() const
    {
        const auto document = QJsonDocument::fromJson(body);
        return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    }
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// The header the admin endpoints ask for.
inline std::map<QByteArray, QByteArray> adminAuthorization(const QString &token)
{
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

class HttpProbe
{
public:
    HttpAnswer send(const QByteArray &method, const QUrl &url, const QByteArray &body = {},
        const std::map<QByteArray, QByteArray> &headers = {})
    {
        QNetworkRequest request(url);
        // Manual redirects keep a 302 answer visible instead of silently fetching its target.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // The transfer timeout of 20 s is shorter than the 30 s wait below, so a stalled transfer
        // should end with an error before the spy gives up.
        request.setTransferTimeout(20000);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        // A JSON content type is added only for non-empty bodies and only when the caller set
        // none.
        if (!body.isEmpty() && !request.hasRawHeader("Content-Type"))
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        auto *reply = manager_.sendCustomRequest(request, method, body);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // Checking isFinished first avoids waiting 30 s for a signal that has already been
        // emitted.
        if (!reply->isFinished())
            finished.wait(30000);
        HttpAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        for (const auto &[name, value] : reply->rawHeaderPairs())
            answer.headers.insert(name.toLower(), value);
        // deleteLater frees the reply once control returns to an event loop, after its data has
        // been copied.
        reply->deleteLater();
        return answer;
    }
    HttpAnswer get(const QUrl &url, const std::map<QByteArray, QByteArray> &headers = {})
    {
        return send("GET", url, {}, headers);
    }
    HttpAnswer post(
        const QUrl &url, const QByteArray &body, const std::map<QByteArray, QByteArray> &headers = {})
    {
        return send("POST", url, body, headers);
    }

private:
    QNetworkAccessManager manager_;
};
