#pragma once

#include "DownloadManager.h"
#include "DownloadQuality.h"
#include "OfflineEventItem.h"
#include "OrvaneAPI.h"
#include "PlayerController.h"
#include "ScreeningCardModel.h"
#include "SignInProblem.h"
#include "WebAuthSession.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace orvane {

class UsageReporter;

// The main window's controller: the service client it owns, the sign-in flow, the screenings
// list and what the viewer asks of each screening. Its faces are QML (the sign-in screen and the
// screenings list); they bind to the state published here and call the operations below.
class ContentView : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvane::OrvaneAPI *api READ api CONSTANT)
    Q_PROPERTY(orvane::DownloadManager *downloadManager READ downloadManager WRITE setDownloadManager NOTIFY
            collaboratorsChanged)
    Q_PROPERTY(orvane::PlayerController *playerController READ playerController WRITE setPlayerController
            NOTIFY collaboratorsChanged)

    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY signedInChanged)
    Q_PROPERTY(bool isSessionExpired READ isSessionExpired NOTIFY revisionChanged)
    Q_PROPERTY(bool hasLoadedList READ hasLoadedList NOTIFY revisionChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(bool webSignInPending READ webSignInPending NOTIFY busyChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY signInBannerChanged)
    Q_PROPERTY(bool hasSignInBanner READ hasSignInBanner NOTIFY signInBannerChanged)
    Q_PROPERTY(orvane::SignInProblem signInBanner READ signInBanner NOTIFY signInBannerChanged)
    Q_PROPERTY(bool showsAPIURL READ showsAPIURL NOTIFY showsAPIURLChanged)

    // The screenings list: ids in display order (the demo last), and downloads of screenings no
    // longer listed. Read each entry with card(id) / otherDownload(id); revision changes whenever
    // any of them may have.
    // These change only when the ids do, so the list's delegates are not rebuilt on progress.
    Q_PROPERTY(QStringList listedIds READ listedIds NOTIFY idsChanged)
    Q_PROPERTY(QStringList otherDownloadIds READ otherDownloadIds NOTIFY idsChanged)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    Q_PROPERTY(QUrl backdropURL READ backdropURL NOTIFY revisionChanged)
    Q_PROPERTY(QString pendingDeleteTitle READ pendingDeleteTitle NOTIFY pendingDeleteChanged)
public:
    static constexpr auto callbackScheme = "orvane-offline-player";

    struct Dependencies
    {
        OrvaneAPI::Dependencies api;
        // Null: the process's usage reporter.
        UsageReporter *usage = nullptr;
        // Null: web sign-in opens the desktop's browser.
        WebAuthSession::BrowserOpener browserOpener;
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    };

    explicit ContentView(QObject *parent = nullptr);
    ContentView(Dependencies dependencies, QObject *parent = nullptr);
    ~ContentView() override;

    OrvaneAPI *api() const { return m_api; }
    WebAuthSession *webAuthSession() const { return m_webAuth; }
    DownloadManager *downloadManager() const { return m_downloadManager; }
    void setDownloadManager(DownloadManager *manager);
    PlayerController *playerController() const { return m_playerController; }
    void setPlayerController(PlayerController *controller);

    // -- State -----------------------------------------------------------------------------------
    bool isSignedIn() const;
    bool isSessionExpired() const;
    const QList<OfflineEventItem> &events() const { return m_events; }
    QList<OfflineEventItem> listedEvents() const;
    QList<DownloadRecord> otherDownloads() const;
    bool hasLoadedList() const { return m_hasLoadedList; }
    QString email() const { return m_email; }
    void setEmail(const QString &email);
    QString password() const { return m_password; }
    void setPassword(const QString &password);
    bool isBusy() const { return m_isBusy; }
    bool webSignInPending() const { return m_webAuth->isPending(); }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    const std::optional<SignInProblem> &signInProblem() const { return m_signInProblem; }
    const std::optional<QDateTime> &signInRetryAt() const { return m_signInRetryAt; }
    bool showsAPIURL() const { return m_showsAPIURL; }
    const QSet<QString> &findingFilm() const { return m_findingFilm; }
    const QSet<QString> &filmLookupsTried() const { return m_filmLookupsTried; }
    const std::optional<DownloadRecord> &pendingDelete() const { return m_pendingDelete; }

    // The seconds left of a rate-limit pause, now.
    qint64 remainingPause() const;
    bool canSignIn() const;
    bool hasSignInBanner() const { return signInBannerValue().has_value(); }
    SignInProblem signInBanner() const { return signInBannerValue().value_or(SignInProblem {}); }

    QStringList listedIds() const;
    QStringList otherDownloadIds() const;
    int revision() const { return m_revision; }
    QUrl backdropURL() const;
    QString pendingDeleteTitle() const;

    // -- The window's life (main window flow) ----------------------------------------------------
    Q_INVOKABLE void appear();
    QCoro::Task<> restoreSession();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void refreshQuietly();
    Q_INVOKABLE void signOut(const QString &reason);
    // What the application becoming active does while the list is shown.
    Q_INVOKABLE void applicationBecameActive();
    // Completes when the latest started operation of this view has ended (for tests and tools).
    QCoro::Task<> settled();

    // -- Sign-in ---------------------------------------------------------------------------------
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void signInWith(const QString &provider);
    Q_INVOKABLE void cancelWebSignIn();
    Q_INVOKABLE void handleCallback(const QUrl &url);
    Q_INVOKABLE void watchOptionKey();
    Q_INVOKABLE void stopWatchingOptionKey();

    // -- Screening actions -----------------------------------------------------------------------
    Q_INVOKABLE QVariantMap card(const QString &id) const;
    Q_INVOKABLE QVariantMap otherDownload(const QString &rentalId) const;
    // The card's quality list for its current media address: loads it once per address.
    Q_INVOKABLE void loadQualities(const QString &id);
    Q_INVOKABLE void selectQuality(const QString &id, int index);
    Q_INVOKABLE QString countdownText(const QString &id) const;
    // The Return key: the first card whose main button is the window's default (Play), if any.
    Q_INVOKABLE void triggerDefaultAction();
    Q_INVOKABLE void handleEventAction(const QString &id, const QString &action);
    Q_INVOKABLE void handleRecordAction(const QString &rentalId, const QString &action);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void dismissDelete();

    void handle(
        ScreeningAction action, const OfflineEventItem &event, std::optional<DownloadQuality> quality = {});
    void handle(ScreeningAction action, const DownloadRecord &record);
    void downloadEvent(const OfflineEventItem &event, const std::optional<DownloadQuality> &quality);
    void playOffline(const DownloadRecord &record);

    struct CardQualities
    {
        QList<DownloadQuality> qualities;
        std::optional<DownloadQuality> quality;
        std::optional<QUrl> qualitiesURL;
    };
    CardQualities cardQualities(const QString &id) const { return m_qualities.value(id); }

Q_SIGNALS:
    void collaboratorsChanged();
    void signedInChanged();
    void formChanged();
    void busyChanged();
    void errorMessageChanged();
    void signInBannerChanged();
    void showsAPIURLChanged();
    void revisionChanged();
    void idsChanged();
    void pendingDeleteChanged();
    void operationsSettled();
    // Asks the application to show a window ("player").
    void openWindowRequested(const QString &id);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> fetchAtStart();
    QCoro::Task<> runRefresh();
    QCoro::Task<> quietRefresh();
    void afterListLoaded();
    void findMissingFilms();
    QCoro::Task<> lookUpFilm(OfflineEventItem event);
    QCoro::Task<> recheckFilm(OfflineEventItem event);
    void onUnauthorized();
    bool replaceMedia(const QString &id, const FilmMedia &media);

    QCoro::Task<> signInWithPassword(QString email, QString password);
    QCoro::Task<> signInWithProvider(OAuthProvider provider, QUrl start);
    void showSignInFailure(const std::exception_ptr &error, const QString &provider);
    void signedIn(const QString &provider);
    QCoro::Task<> fetchQualities(QString id, QUrl url);
    QCoro::Task<> startDownload(OfflineEventItem event, std::optional<DownloadQuality> quality);

    std::optional<SignInProblem> signInBannerValue() const;
    std::optional<OfflineEventItem> listedEvent(const QString &id) const;
    std::optional<DownloadRecord> recordFor(const QString &id) const;
    void setEvents(const QList<OfflineEventItem> &events);
    void setHasLoadedList(bool loaded);
    void setBusy(bool busy);
    void setErrorMessage(const std::optional<QString> &message);
    void setSignInProblem(const std::optional<SignInProblem> &problem);
    void setSignInRetryAt(const std::optional<QDateTime> &retryAt);
    void setShowsAPIURL(bool shows);
    void bump();
    QCoro::Task<> track(QCoro::Task<> task);

    Dependencies m_dependencies;
    // Shared with the service client: one network session for the window.
    QNetworkAccessManager *m_network;
    OrvaneAPI *m_api;
    WebAuthSession *m_webAuth;
    UsageReporter *m_usage;
    QPointer<DownloadManager> m_downloadManager;
    QPointer<PlayerController> m_playerController;
    QList<QMetaObject::Connection> m_managerConnections;

    QList<OfflineEventItem> m_events;
    bool m_hasLoadedList = false;
    QString m_email;
    QString m_password;
    bool m_isBusy = false;
    std::optional<QString> m_errorMessage;
    std::optional<SignInProblem> m_signInProblem;
    std::optional<QDateTime> m_signInRetryAt;
    bool m_showsAPIURL = false;
    bool m_watchingOptionKey = false;
    std::optional<DownloadRecord> m_pendingDelete;
    QSet<QString> m_findingFilm;
    QSet<QString> m_filmLookupsTried;
    QHash<QString, CardQualities> m_qualities;
    QSet<QString> m_qualitiesLoading;

    QTimer m_pauseTicker;
    QTimer m_minuteTicker;
    int m_revision = 0;
    QStringList m_publishedListedIds;
    QStringList m_publishedOtherIds;
    int m_operationsInFlight = 0;
};

} // namespace orvane
