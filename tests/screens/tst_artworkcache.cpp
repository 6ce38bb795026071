#include "ArtworkCache.h"
#include "LocalService.h"
#include "TaskWait.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QTest>

using namespace orvane;
namespace ls = orvane::localservice;

// The artwork cache against the local service's image host.
class TestArtworkCache : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cachesOnlyImagesThatCameWith200();
    void corruptCacheFileIsFetchedAgain();
    void networkManagerGoingFirstGivesNothing();
    void decodedAtDisplaySize();

private:
    std::unique_ptr<ls::LocalService> m_service;
    QNetworkAccessManager m_network;
};

void TestArtworkCache::initTestCase()
{
    m_service = std::make_unique<ls::LocalService>(ls::LocalService::Options {});
    QVERIFY(m_service->start() != 0);
    if (!QFile::exists(m_service->mediaDir() + "/images/banner-salt-roads.png"))
        QSKIP("the local service's images have not been generated in this build tree");
}

void TestArtworkCache::cachesOnlyImagesThatCameWith200()
{
    const QUrl banner(m_service->imageBaseURL().toString() + "/banner-salt-roads.png?w=800&auto=format");
    QFile::remove(ArtworkCache::filePath(banner));

    // A refusal gives no image and leaves nothing behind.
    m_service->addFault(ls::Fault {.path = "/images/*", .times = 1, .status = 203});
    QVERIFY(!orvane::test::waitFor(ArtworkCache::image(banner, &m_network)));
    QVERIFY(!QFile::exists(ArtworkCache::filePath(banner)));
    m_service->addFault(ls::Fault {.path = "/images/*", .times = 1, .status = 304});
    QVERIFY(!orvane::test::waitFor(ArtworkCache::image(banner, &m_network)));
    QVERIFY(!QFile::exists(ArtworkCache::filePath(banner)));

    // A real image is cached, then served from disk without the network.
    const auto fetched = orvane::test::waitFor(ArtworkCache::image(banner, &m_network));
    QVERIFY(fetched && !fetched->isNull());
    QVERIFY(ArtworkCache::cachedImage(banner));
    m_service->clearRequests();
    QVERIFY(orvane::test::waitFor(ArtworkCache::image(banner, &m_network)));
    QCOMPARE(m_service->requestCount("/images/*"), 0);

    // An answer that never ends is given up at a few megabytes: nothing, and nothing kept.
    const QUrl endless(m_service->imageBaseURL().toString() + "/endless.png");
    m_service->addFault(ls::Fault {.path = "/images/endless.png", .endless = true});
    QVERIFY(!orvane::test::waitFor(ArtworkCache::image(endless, &m_network)));
    QVERIFY(!QFile::exists(ArtworkCache::filePath(endless)));
    m_service->clearFaults();

    // A missing image: nothing.
    const QUrl missing(m_service->imageBaseURL().toString() + "/nothing-here.png?w=800&auto=format");
    QVERIFY(!orvane::test::waitFor(ArtworkCache::image(missing, &m_network)));
    QVERIFY(!QFile::exists(ArtworkCache::filePath(missing)));
}

void TestArtworkCache::corruptCacheFileIsFetchedAgain()
{
    const QUrl banner(m_service->imageBaseURL().toString() + "/banner-night-harbour.png?w=400&auto=format");
    {
        QFile file(ArtworkCache::filePath(banner));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not an image");
    }
    QVERIFY(!ArtworkCache::cachedImage(banner));
    QVERIFY(orvane::test::waitFor(ArtworkCache::image(banner, &m_network)));
    QVERIFY(ArtworkCache::cachedImage(banner));
}

void TestArtworkCache::networkManagerGoingFirstGivesNothing()
{
    // The manager of a QML engine that is torn down while the banner is on its way.
    const QUrl banner(m_service->imageBaseURL().toString() + "/banner-paper-moons.png?w=300&auto=format");
    QFile::remove(ArtworkCache::filePath(banner));
    m_service->addFault(
        ls::Fault {.path = "/images/*", .times = 1, .latency = std::chrono::milliseconds(1500)});
    auto *network = new QNetworkAccessManager;
    auto task = ArtworkCache::image(banner, network);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->requestCount("/images/*") >= 1, 5000);
    delete network;
    QVERIFY(!orvane::test::waitFor(std::move(task)));

    // Gone before the request was even made: nothing, and no request.
    m_service->clearRequests();
    network = new QNetworkAccessManager;
    auto early = ArtworkCache::image(banner, network);
    delete network;
    QVERIFY(!orvane::test::waitFor(std::move(early)));
    QCOMPARE(m_service->requestCount("/images/*"), 0);
}

void TestArtworkCache::decodedAtDisplaySize()
{
    const QUrl banner(m_service->imageBaseURL().toString() + "/banner-salt-roads.png?w=1600&auto=format");
    QVERIFY(orvane::test::waitFor(ArtworkCache::image(banner, &m_network)));
    const auto full = ArtworkCache::cachedImage(banner);
    QVERIFY(full);
    QCOMPARE(full->size(), QSize(1600, 900));
    // A card 400 x 300 gets a picture that covers it and no more.
    const auto small = orvane::test::waitFor(ArtworkCache::image(banner, &m_network, QSize(400, 300)));
    QVERIFY(small);
    QCOMPARE(small->height(), 300);
    QVERIFY(small->width() >= 400 && small->width() < 1600);
}

QTEST_MAIN(TestArtworkCache)
#include "tst_artworkcache.moc"
