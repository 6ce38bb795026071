/*
 * Checks how a Bundle built from an info JSON object derives its identity, version label, optional
 * string keys and built-in defaults. Each _data function fills a table, and QTest runs the paired
 * test once per row, fetching its columns by name. The identity rows set the exact development
 * identifier against near misses, absent keys and wrong types, all of which expect the release
 * values. The last test reads Bundle::main(), the info built into the test binary, rather than a
 * hand-made object.
 */
#include "Bundle.h"

#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

using orvane::Bundle;

class TestBundle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void identity_data();
    void identity();
    void versionLabel_data();
    void versionLabel();
    void infoString_data();
    void infoString();
    void configurationDefaults();
    void embeddedInfoIsReadable();
};

// Only the exact identifier com.orvane.mac.dev selects the development identity. Every other row
// expects the release values, including the rows with no key or a numeric one, so the release
// identity is the fallback.
void TestBundle::identity_data()
{
    QTest::addColumn<QJsonObject>("info");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<bool>("devLabel");

    QTest::addRow("dev") << QJsonObject {{"CFBundleIdentifier", "com.orvane.mac.dev"}} << "Orvane Dev"
                         << "development"
                         << "DEV" << true;
    QTest::addRow("release") << QJsonObject {{"CFBundleIdentifier", "com.orvane.mac"}} << "Orvane"
                             << "production"
                             << "" << false;
    // This row differs from the dev row only in the case of its suffix, so it pins a
    // case-sensitive comparison.
    QTest::addRow("case differs") << QJsonObject {{"CFBundleIdentifier", "com.orvane.mac.DEV"}} << "Orvane"
                                  << "production"
                                  << "" << false;
    QTest::addRow("other") << QJsonObject {{"CFBundleIdentifier", "org.example.player"}} << "Orvane"
                           << "production"
                           << "" << false;
    QTest::addRow("none") << QJsonObject {} << "Orvane"
                          << "production"
                          << "" << false;
    // A number under the key counts as no identifier at all, not as a text form of one.
    QTest::addRow("not a string") << QJsonObject {{"CFBundleIdentifier", 7}} << "Orvane"
                                  << "production"
                                  << "" << false;
}

void TestBundle::identity()
{
    QFETCH(QJsonObject, info);
    QFETCH(QString, folder);
    QFETCH(QString, environment);
    QFETCH(QString, badge);
    QFETCH(bool, devLabel);
    const Bundle bundle(info);
    QCOMPARE(bundle.supportFolderName(), folder);
    QCOMPARE(bundle.crashReporterEnvironment(), environment);
    QCOMPARE(bundle.badgeLabel(), badge);
    // Only the prefix is checked here; the full label text is pinned in versionLabel.
    QCOMPARE(bundle.versionLabel().startsWith(QStringLiteral("Dev build \u00B7 ")), devLabel);
    QVERIFY(bundle.supportFolderPath().startsWith(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)));
    // For the dev row, the path must end in '/Orvane Dev' under the generic data location.
    QVERIFY(bundle.supportFolderPath().endsWith(u'/' + bundle.supportFolderName()));
}

void TestBundle::versionLabel_data()
{
    QTest::addColumn<QJsonObject>("info");
    QTest::addColumn<QString>("label");

    // Every row below starts from this release info and changes one or two keys.
    const QJsonObject release {{"CFBundleIdentifier", "com.orvane.mac"},
        {"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}};
    QTest::addRow("release") << release << "Version 1.4.2 (87)";

    QJsonObject noBuild = release;
    noBuild.remove("CFBundleVersion");
    QTest::addRow("no build number") << noBuild << "Version 1.4.2 (?)";

    QJsonObject numbers = release;
    // JSON numbers are not read as version strings, so both parts print '?' and 1.4 does not show
    // as 1.4.
    numbers["CFBundleShortVersionString"] = 1.4;
    numbers["CFBundleVersion"] = 87;
    QTest::addRow("numbers are not strings") << numbers << "Version ? (?)";

    QJsonObject dev = release;
    dev["CFBundleIdentifier"] = "com.orvane.mac.dev";
    dev["OrvaneAPIURL"] = "https://api.example.test/graphql";
    // A development label puts the API host between middle dots before the usual version text.
    // With no port in the URL, only the host shows.
    QTest::addRow("dev without port") << dev << "Dev build \u00B7 api.example.test \u00B7 Version 1.4.2 (87)";

    dev["OrvaneAPIURL"] = "http://127.0.0.1:8443/graphql";
    QTest::addRow("dev with port") << dev << "Dev build \u00B7 127.0.0.1:8443 \u00B7 Version 1.4.2 (87)";

    dev["OrvaneAPIURL"] = "/graphql";
    // A relative URL still parses but has no host, so the middle part is empty and two spaces meet
    // between the dots.
    QTest::addRow("dev, neither host nor port") << dev << "Dev build \u00B7  \u00B7 Version 1.4.2 (87)";

    dev["OrvaneAPIURL"] = "http://exa mple.test:x/";
    // The space in the host and the non-numeric port make this URL fail to parse. That prints '?',
    // as an absent or empty key does in the rows below.
    QTest::addRow("dev, does not parse") << dev << "Dev build \u00B7 ? \u00B7 Version 1.4.2 (87)";

    dev.remove("OrvaneAPIURL");
    QTest::addRow("dev, API URL absent") << dev << "Dev build \u00B7 ? \u00B7 Version 1.4.2 (87)";

    dev["OrvaneAPIURL"] = "";
    QTest::addRow("dev, API URL empty") << dev << "Dev build \u00B7 ? \u00B7 Version 1.4.2 (87)";
}

void TestBundle::versionLabel()
{
    QFETCH(QJsonObject, info);
    QFETCH(QString, label);
    QCOMPARE(Bundle(info).versionLabel(), label);
}

void TestBundle::infoString_data()
{
    // infoString yields a value only for a non-empty JSON string; empty, numeric and null values
    // count as missing.
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("present");
    QTest::addRow("string") << QJsonValue("https://media.example.test") << true;
    QTest::addRow("empty") << QJsonValue("") << false;
    QTest::addRow("number") << QJsonValue(3) << false;
    QTest::addRow("null") << QJsonValue(QJsonValue::Null) << false;
    QTest::addRow("absent") << QJsonValue(QJsonValue::Undefined) << false;
}

void TestBundle::infoString()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, present);
    QJsonObject info;
    // The Undefined row writes no key, so it tests an absent key rather than one that holds null.
    if (!value.isUndefined())
        info["OrvaneMediaBaseURL"] = value;
    const Bundle bundle(info);
    const auto found = bundle.infoString("OrvaneMediaBaseURL");
    QCOMPARE(found.has_value(), present);
    if (present)
        QCOMPARE(*found, value.toString());
    // Whatever is wrong with the key, the media origin falls back to a default HTTPS origin.
    const QUrl media = bundle.mediaBaseURL();
    QVERIFY(media.isValid());
    if (present)
        QCOMPARE(media, QUrl(value.toString()));
    else
        QCOMPARE(media.scheme(), QStringLiteral("https"));
}

void TestBundle::configurationDefaults()
{
    // A default-constructed Bundle has no info, so every value checked here is a built-in default.
    const Bundle bare;
    QCOMPARE(bare.appName(), QStringLiteral("Orvane"));
    QCOMPARE(bare.apiURL().scheme(), QStringLiteral("https"));
    QCOMPARE(bare.apiURL().path(), QStringLiteral("/graphql"));
    for (const QUrl &origin : {bare.mediaBaseURL(), bare.imageBaseURL()}) {
        QCOMPARE(origin.scheme(), QStringLiteral("https"));
        QVERIFY(!origin.host().isEmpty());
        QVERIFY(!origin.toString().endsWith(u'/'));
    }
    // An empty display name is still the display name.
    QCOMPARE(Bundle({{"CFBundleDisplayName", ""}}).appName(), QString());
    QCOMPARE(Bundle({{"CFBundleDisplayName", "Orvane Beta"}}).appName(), QStringLiteral("Orvane Beta"));
}

void TestBundle::embeddedInfoIsReadable()
{
    // main() reads the info built into the test binary. This test fails if that info lacks an
    // identifier, or if either version key read by versionLabel is not a string.
    const Bundle &main = Bundle::main();
    QVERIFY(!main.identifier().isEmpty());
    QVERIFY(main.info().value("CFBundleShortVersionString").isString());
    QVERIFY(main.info().value("CFBundleVersion").isString());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestBundle)
#include "tst_bundle.moc"
