#include "CrashHandler.h"
#include "CrashReporter.h"
#include "Diagnostics.h"
#include "Envelope.h"
#include "Scrubbing.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using orvane::CrashReporter;
using orvane::DiagnosticLevel;

namespace {

// A loopback port with nothing listening: connections are refused at once.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

CrashReporter::Options optionsIn(const QString &dir, const QUrl &dsn = {})
{
    CrashReporter::Options options {
        dsn, QStringLiteral("development"), QStringLiteral("1.2.3"), dir, QStringLiteral("Orvane Test")};
    options.retryBase = std::chrono::milliseconds(50);
    return options;
}

QJsonObject firstException(const QJsonObject &event)
{
    return event.value("exception").toObject().value("values").toArray().first().toObject();
}

} // namespace

class TestCrashReporter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void scrubbing_data();
    void scrubbing();
    void sensitiveKeys();
    void projectAddress_data();
    void projectAddress();
    void envelopeRoundTrip();
    void breadcrumbsAreBoundedAndScrubbed();
    void capturedEventsAreOnDiskWithUserAndContext();
    void crashOfAChildIsReportedByTheNextStart_data();
    void crashOfAChildIsReportedByTheNextStart();
    void damagedCrashReports_data();
    void damagedCrashReports();
    void unreachableServerKeepsTheEvent();
    void queueIsBounded();
    void diagnosticsWithoutReporterDoNothing();
};

void TestCrashReporter::scrubbing_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::addRow("bearer header") << "Authorization: Bearer abc.DEF-123_xyz"
                                   << "Authorization: Bearer [Filtered]";
    QTest::addRow("basic credentials") << "Basic dXNlcjpwYXNz"
                                       << "Basic [Filtered]";
    QTest::addRow("jwt in a callback address")
        << "orvane-offline-player://auth?jwt=eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOiI3In0.c2ln"
        << "orvane-offline-player://auth?jwt=[Filtered]";
    QTest::addRow("bare jwt") << "token eyJhbGciOiJIUzI1NiJ9.eyJ1c2VySWQiOiI3In0.c2ln expired"
                              << "token [Filtered] expired";
    QTest::addRow("password pair") << "login failed: password=hunter2&email=a@b.test"
                                   << "login failed: password=[Filtered]&email=a@b.test";
    QTest::addRow("json field") << R"({"email":"a@b.test","password":"hunter2"})"
                                << R"({"email":"a@b.test","password":"[Filtered]"})";
    QTest::addRow("address with a password") << "https://viewer:s3cret@api.example.test/x"
                                             << "https://viewer:[Filtered]@api.example.test/x";
    QTest::addRow("access_token query") << "GET /cb?access_token=abc123&state=1"
                                        << "GET /cb?access_token=[Filtered]&state=1";
    QTest::addRow("plain words untouched") << "Basic quality chosen; token count 3; author: Ann"
                                           << "Basic quality chosen; token count 3; author: Ann";
}

void TestCrashReporter::scrubbing()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    QCOMPARE(orvane::Scrubbing::text(input), expected);
}

void TestCrashReporter::sensitiveKeys()
{
    for (const char *key :
        {"password", "userPassword", "access_token", "Authorization", "jwt", "refreshToken", "api_key"})
        QVERIFY2(orvane::Scrubbing::isSensitiveKey(key), key);
    for (const char *key : {"id", "author", "host", "quality", "selections", "email", "tokens_total"})
        QVERIFY2(!orvane::Scrubbing::isSensitiveKey(key), key);
    const QVariantMap scrubbed = orvane::Scrubbing::map(
        {{"token", "abc"}, {"nested", QVariantMap {{"secret", 5}, {"url", "https://h/?jwt=abc"}}}, {"n", 3}});
    QCOMPARE(scrubbed.value("token").toString(), QStringLiteral("[Filtered]"));
    QCOMPARE(scrubbed.value("nested").toMap().value("secret").toString(), QStringLiteral("[Filtered]"));
    QCOMPARE(scrubbed.value("nested").toMap().value("url").toString(),
        QStringLiteral("https://h/?jwt=[Filtered]"));
    QCOMPARE(scrubbed.value("n").toInt(), 3);
}

void TestCrashReporter::projectAddress_data()
{
    QTest::addColumn<QString>("dsn");
    QTest::addColumn<QString>("envelopeURL"); // empty: not a usable address
    QTest::addRow("plain") << "https://pubkey@errors.example.test/42"
                           << "https://errors.example.test/api/42/envelope/";
    QTest::addRow("port and path") << "http://k@127.0.0.1:8123/errors/7"
                                   << "http://127.0.0.1:8123/errors/api/7/envelope/";
    QTest::addRow("trailing slash") << "http://k@127.0.0.1:8123/7/"
                                    << "http://127.0.0.1:8123/api/7/envelope/";
    QTest::addRow("no key") << "https://errors.example.test/42"
                            << "";
    QTest::addRow("no project") << "https://k@errors.example.test/"
                                << "";
    QTest::addRow("other scheme") << "ftp://k@errors.example.test/42"
                                  << "";
    QTest::addRow("empty") << ""
                           << "";
}

void TestCrashReporter::projectAddress()
{
    QFETCH(QString, dsn);
    QFETCH(QString, envelopeURL);
    const auto parsed = orvane::Dsn::parse(QUrl(dsn));
    QCOMPARE(parsed.has_value(), !envelopeURL.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->envelopeURL().toString(), envelopeURL);
        QVERIFY(parsed->authHeader("c/1").contains(
            QByteArray(QByteArray("sentry_key=") + parsed->publicKey.toUtf8())));
    }
}

void TestCrashReporter::envelopeRoundTrip()
{
    const auto dsn = orvane::Dsn::parse(QUrl("http://key@127.0.0.1:9/errors/3"));
    QVERIFY(dsn);
    // Non-ASCII text: the item length counts bytes, not characters.
    const QJsonObject event {{"event_id", "0123456789abcdef0123456789abcdef"},
        {"message", QJsonObject {{"formatted", "Lecture échouée — «film»\nline two"}}}};
    const QDateTime sentAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const QByteArray envelope = orvane::encodeEnvelope(event, *dsn, sentAt);
    QCOMPARE(envelope.count('\n'), 3);

    const auto decoded = orvane::decodeEnvelope(envelope);
    QVERIFY(decoded);
    QCOMPARE(decoded->header.value("event_id").toString(), event.value("event_id").toString());
    QCOMPARE(decoded->header.value("dsn").toString(), QStringLiteral("http://key@127.0.0.1:9/errors/3"));
    QCOMPARE(decoded->header.value("sent_at").toString(), QStringLiteral("2027-01-15T08:00:00.000Z"));
    QCOMPARE(decoded->items.size(), 1);
    QCOMPARE(decoded->items.first().first.value("type").toString(), QStringLiteral("event"));
    QCOMPARE(decoded->items.first().first.value("length").toInt(), decoded->items.first().second.size());
    QCOMPARE(QJsonDocument::fromJson(decoded->items.first().second).object(), event);

    QVERIFY(!orvane::decodeEnvelope("not json\n"));
    QVERIFY(!orvane::decodeEnvelope("{}\n{\"type\":\"event\",\"length\":999}\n{}"));
}

void TestCrashReporter::breadcrumbsAreBoundedAndScrubbed()
{
    QTemporaryDir dir;
    CrashReporter reporter(optionsIn(dir.path()));
    for (int i = 0; i < 130; ++i)
        reporter.addBreadcrumb(
            DiagnosticLevel::Info, "download", QStringLiteral("step %1").arg(i), {{"id", i}});
    reporter.addBreadcrumb(DiagnosticLevel::Warning, "http", "sent with Bearer abcdefgh12345",
        {{"password", "hunter2"}, {"host", "example.test"}});

    const auto crumbs = reporter.breadcrumbs();
    QCOMPARE(crumbs.size(), 100);
    QCOMPARE(crumbs.first().message, QStringLiteral("step 31"));
    QCOMPARE(crumbs.last().message, QStringLiteral("sent with Bearer [Filtered]"));
    QCOMPARE(crumbs.last().data.value("password").toString(), QStringLiteral("[Filtered]"));
    QCOMPARE(crumbs.last().data.value("host").toString(), QStringLiteral("example.test"));

    // The events carry the same bounded trail.
    reporter.captureMessage("after the trail");
    const QJsonArray sent
        = reporter.pendingEvents().last().value("breadcrumbs").toObject().value("values").toArray();
    QCOMPARE(sent.size(), 100);
    QCOMPARE(sent.last().toObject().value("level").toString(), QStringLiteral("warning"));
    QCOMPARE(sent.last().toObject().value("category").toString(), QStringLiteral("http"));
}

void TestCrashReporter::capturedEventsAreOnDiskWithUserAndContext()
{
    QTemporaryDir dir;
    QString messageId, errorId;
    {
        CrashReporter reporter(optionsIn(dir.path()));
        reporter.setUser({QString("u-1"), QString("viewer@example.test")});
        messageId = reporter.captureMessage("Download stuck at 0%", DiagnosticLevel::Warning,
            {{"download", {{"id", "ev-1"}, {"token", "abc"}}}});
        reporter.clearUser();
        errorId = reporter.captureError(std::runtime_error("disk full: password=hunter2"));
        reporter.captureMessage("Download finished without a record");
    }
    // A reporter of the next run finds them, in order, without having sent anything.
    CrashReporter next(optionsIn(dir.path()));
    const auto events = next.pendingEvents();
    QCOMPARE(events.size(), 3);

    const QJsonObject &message = events.at(0);
    QCOMPARE(message.value("event_id").toString(), messageId);
    QCOMPARE(message.value("event_id").toString().size(), 32);
    QCOMPARE(message.value("level").toString(), QStringLiteral("warning"));
    QCOMPARE(message.value("message").toObject().value("formatted").toString(),
        QStringLiteral("Download stuck at 0%"));
    QCOMPARE(message.value("environment").toString(), QStringLiteral("development"));
    QCOMPARE(message.value("release").toString(), QStringLiteral("1.2.3"));
    QCOMPARE(message.value("user").toObject().value("id").toString(), QStringLiteral("u-1"));
    QCOMPARE(
        message.value("user").toObject().value("email").toString(), QStringLiteral("viewer@example.test"));
    const QJsonObject download = message.value("contexts").toObject().value("download").toObject();
    QCOMPARE(download.value("id").toString(), QStringLiteral("ev-1"));
    QCOMPARE(download.value("token").toString(), QStringLiteral("[Filtered]"));
    QVERIFY(message.value("contexts").toObject().contains("os"));

    const QJsonObject &error = events.at(1);
    QCOMPARE(error.value("event_id").toString(), errorId);
    QCOMPARE(error.value("level").toString(), QStringLiteral("error"));
    QVERIFY(!error.contains("user"));
    QCOMPARE(firstException(error).value("type").toString(), QStringLiteral("std::runtime_error"));
    QCOMPARE(
        firstException(error).value("value").toString(), QStringLiteral("disk full: password=[Filtered]"));

    // A message with no level given gets the reporter's default.
    QCOMPARE(events.at(2).value("level").toString(), QStringLiteral("info"));
}

void TestCrashReporter::crashOfAChildIsReportedByTheNextStart_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("crashingFunction");
    QTest::addRow("invalid write") << "segv" << SIGSEGV << "crashhelper::crashHere(char const*)";
    QTest::addRow("abort") << "abort" << SIGABRT << "crashhelper::abortHere()";
}

void TestCrashReporter::crashOfAChildIsReportedByTheNextStart()
{
    QFETCH(QString, how);
    QFETCH(int, signal);
    QFETCH(QString, crashingFunction);
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORVANE_CRASH_DIR", dir.path());
    child.setProcessEnvironment(environment);
    child.start(qEnvironmentVariable("ORVANE_CRASH_HELPER"), {how});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), signal);
    QCOMPARE(QDir(dir.path()).entryList({"*.crash"}).size(), 1);

    CrashReporter next(optionsIn(dir.path()));
    QSignalSpy queued(&next, &CrashReporter::eventQueued);
    next.start();
    QCOMPARE(queued.size(), 1);
    QVERIFY(QDir(dir.path()).entryList({"*.crash"}).isEmpty());

    const QJsonObject event = next.pendingEvents().first();
    QCOMPARE(event.value("level").toString(), QStringLiteral("fatal"));
    // The crashed run's own release and environment, not this one's.
    QCOMPARE(event.value("release").toString(), QStringLiteral("9.9.9"));
    QCOMPARE(event.value("environment").toString(), QStringLiteral("production"));
    QCOMPARE(event.value("user").toObject().value("id").toString(), QStringLiteral("user-7"));
    const QDateTime when = QDateTime::fromString(event.value("timestamp").toString(), Qt::ISODateWithMs);
    QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) < 60);

    const QJsonObject exception = firstException(event);
    QCOMPARE(exception.value("type").toString(), orvane::CrashHandler::signalName(signal));
    QCOMPARE(exception.value("mechanism").toObject().value("handled").toBool(true), false);
    const QJsonArray frames = exception.value("stacktrace").toObject().value("frames").toArray();
    QVERIFY(frames.size() >= 2);
    // Innermost last; the helper's crashing function is on the stack, above main.
    QStringList functions;
    for (const QJsonValue &frame : frames)
        functions << frame.toObject().value("function").toString();
    const qsizetype crashAt = functions.indexOf(crashingFunction);
    QVERIFY2(crashAt >= 0, qPrintable(functions.join(" | ")));
    QVERIFY2(functions.indexOf("main") >= 0 && functions.indexOf("main") < crashAt,
        qPrintable(functions.join(" | ")));
    if (signal == SIGSEGV)
        QCOMPARE(crashAt, frames.size() - 1);

    const QJsonArray crumbs = event.value("breadcrumbs").toObject().value("values").toArray();
    QCOMPARE(crumbs.size(), 2);
    QCOMPARE(crumbs.at(0).toObject().value("message").toString(), QStringLiteral("start"));
    QCOMPARE(crumbs.at(0).toObject().value("data").toObject().value("id").toString(), QStringLiteral("ev-1"));
    // Nothing secret reached the disk.
    const QByteArray everything = QJsonDocument(event).toJson();
    QVERIFY(!everything.contains("abcdef0123456789"));
    QVERIFY(!everything.contains("hunter22"));
}

void TestCrashReporter::damagedCrashReports_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("reported");
    QTest::addRow("not a crash report") << QByteArray("\x7f"
                                                      "ELF garbage")
                                        << false;
    QTest::addRow("no signal") << QByteArray("orvane-crash 1\ntime 1800000000\nbacktrace\n") << false;
    // The handler died while writing: what it wrote still tells what happened.
    QTest::addRow("cut off in the backtrace")
        << QByteArray("orvane-crash 1\nsignal 11\ncode 1\naddress 0x0\npc 0x0\ntime 1800000000\nmillis 5\n"
                      "backtrace\n/usr/bin/orvane-player(main+0x1a) [0x5555]\n/usr/lib/libc.so.6(__libc_st")
        << true;
}

void TestCrashReporter::damagedCrashReports()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, reported);
    QTemporaryDir dir;
    QFile file(dir.filePath("4242.crash"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();

    CrashReporter reporter(optionsIn(dir.path()));
    reporter.start();
    QVERIFY(!QFile::exists(file.fileName()));
    // What does not decode is kept aside, never deleted.
    QCOMPARE(QFile::exists(file.fileName() + ".corrupt"), !reported);
    QCOMPARE(reporter.pendingEvents().size(), reported ? 1 : 0);
    if (reported) {
        const QJsonObject event = reporter.pendingEvents().first();
        QCOMPARE(firstException(event).value("type").toString(), QStringLiteral("SIGSEGV"));
        QCOMPARE(event.value("timestamp").toString(), QStringLiteral("2027-01-15T08:00:00.005Z"));
        const QJsonArray frames
            = firstException(event).value("stacktrace").toObject().value("frames").toArray();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().toObject().value("function").toString(), QStringLiteral("main"));
    }
}

void TestCrashReporter::unreachableServerKeepsTheEvent()
{
    QTemporaryDir dir;
    CrashReporter reporter(
        optionsIn(dir.path(), QUrl(QStringLiteral("http://key@127.0.0.1:%1/errors/5").arg(closedPort()))));
    QVERIFY(reporter.isSending());
    reporter.start();
    QSignalSpy failed(&reporter, &CrashReporter::sendFailed);
    const QString id = reporter.captureMessage("nobody listens");
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.first().at(0).toString(), id);
    QCOMPARE(failed.first().at(1).toInt(), 0);
    // Retried after the back-off, and still kept.
    QVERIFY(failed.wait(10000));
    QCOMPARE(reporter.pendingEvents().size(), 1);
    QCOMPARE(reporter.pendingEvents().first().value("event_id").toString(), id);
}

void TestCrashReporter::queueIsBounded()
{
    QTemporaryDir dir;
    auto options = optionsIn(dir.path());
    options.maxQueuedReports = 5;
    CrashReporter reporter(options);
    QVERIFY(!reporter.isSending());
    for (int i = 0; i < 8; ++i)
        reporter.captureMessage(QStringLiteral("message %1").arg(i));
    const auto events = reporter.pendingEvents();
    QCOMPARE(events.size(), 5);
    QCOMPARE(events.first().value("message").toObject().value("formatted").toString(),
        QStringLiteral("message 3"));
    QCOMPARE(QDir(dir.path() + "/queue").entryList(QDir::Files).size(), 5);
}

void TestCrashReporter::diagnosticsWithoutReporterDoNothing()
{
    QTemporaryDir dir;
    CrashReporter::setCurrent(nullptr);
    orvane::Diagnostics::breadcrumb(DiagnosticLevel::Info, "film", "moved");
    orvane::Diagnostics::captureMessage("nobody listens");
    orvane::Diagnostics::setUser(QString("u"), std::nullopt);

    {
        CrashReporter reporter(optionsIn(dir.path()));
        CrashReporter::setCurrent(&reporter);
        orvane::Diagnostics::breadcrumb(DiagnosticLevel::Info, "film", "moved", {{"id", "e1"}});
        orvane::Diagnostics::setUser(QString("u-2"), std::nullopt);
        orvane::Diagnostics::captureError("APIError", "The service is unavailable");
        QCOMPARE(reporter.breadcrumbs().size(), 1);
        QCOMPARE(reporter.pendingEvents().size(), 1);
        QCOMPARE(reporter.pendingEvents().first().value("user").toObject().value("id").toString(),
            QStringLiteral("u-2"));
    }
    // A reporter that goes away stops being current.
    QCOMPARE(CrashReporter::current(), nullptr);
    orvane::Diagnostics::clearUser();
}

QTEST_GUILESS_MAIN(TestCrashReporter)
#include "tst_crashreporter.moc"
