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

QTEST_MAIN(TestArtworkCache)
#include "tst_artworkcache.moc"
