#pragma once

#include "DownloadManager.h"
#include "DownloadQuality.h"
#include "OfflineEventItem.h"
#include "OrvaneAPI.h"
#include "PlayerController.h"
#include "ScreeningCardModel.h"
#include "ScreeningListModel.h"
#include "SignInProblem.h"
#include "TransferRate.h"
#include "WebAuthSession.h"

#include <QDateTime>
#include <QElapsedTimer>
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
    // True until the saved session has been read: the window shows neither form nor list yet.
    Q_PROPERTY(bool isRestoringSession READ isRestoringSession NOTIFY restoringSessionChanged)
    Q_PROPERTY(bool isSessionExpired READ isSessionExpired NOTIFY sessionExpiredChanged)
    Q_PROPERTY(bool hasLoadedList READ hasLoadedList NOTIFY listChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY formChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY formChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(bool webSignInPending READ webSignInPending NOTIFY busyChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(bool canSignIn READ canSignIn NOTIFY signInBannerChanged)
    Q_PROPERTY(bool hasSignInBanner READ hasSignInBanner NOTIFY signInBannerChanged)
    Q_PROPERTY(orvane::SignInProblem signInBanner READ signInBanner NOTIFY signInBannerChanged)
    Q_PROPERTY(bool showsAPIURL READ showsAPIURL NOTIFY showsAPIURLChanged)

    // The screenings list's cards in display order (the demo last), and the downloads of
    // screenings no longer listed.
    Q_PROPERTY(orvane::ScreeningListModel *screenings READ screenings CONSTANT)
    Q_PROPERTY(orvane::OtherDownloadListModel *otherDownloads READ otherDownloadsModel CONSTANT)
    Q_PROPERTY(QUrl backdropURL READ backdropURL NOTIFY listChanged)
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

    bool isRestoringSession() const { return m_isRestoringSession; }
    ScreeningListModel *screenings() const { return m_screenings; }
    OtherDownloadListModel *otherDownloadsModel() const { return m_otherDownloads; }
    QStringList listedIds() const;
    QStringList otherDownloadIds() const;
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
    // The card's quality list for its current media address: loads it once per address. Runs by
    // itself whenever a card turns to show its download button.
    void loadQualities(const QString &id);
    Q_INVOKABLE void selectQuality(const QString &id, int index);
    // "Starts in 2d 5h" while start is ahead, else empty.
    Q_INVOKABLE QString startsIn(const QDateTime &start) const;
    // The Return key: the first card whose main button is the window's default (Play), if any.
    Q_INVOKABLE void triggerDefaultAction();
    Q_INVOKABLE void handleEventAction(const QString &id, const QString &action);
    Q_INVOKABLE void handleRecordAction(const QString &rentalId, const QString &action);
    Q_INVOKABLE void confirmDelete();
    // Brings a screening's card into view (the list answers revealRequested).
    Q_INVOKABLE void reveal(const QString &id);
    Q_INVOKABLE void dismissDelete();

    void handle(
        ScreeningAction action, const OfflineEventItem &event, std::optional<DownloadQuality> quality = {});
    void handle(ScreeningAction action, const DownloadRecord &record);
    void downloadEvent(const OfflineEventItem &event, const std::optional<DownloadQuality> &quality);
    void downloadWhenAvailable(const OfflineEventItem &event, const std::optional<DownloadQuality> &quality);
    // What the downloads under way will still write: not free for a new one.
    qint64 bytesStillToCome() const;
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
    void restoringSessionChanged();
    void sessionExpiredChanged();
    void listChanged();
    void pendingDeleteChanged();
    void operationsSettled();
    // Asks the application to show a window ("player").
    void openWindowRequested(const QString &id);
    // row: the card's row in screenings, -1 when it is not listed.
    void revealRequested(const QString &id, int row);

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
    QCoro::Task<> startDownload(OfflineEventItem event, std::optional<DownloadQuality> quality,
        std::optional<QDateTime> notBefore = std::nullopt);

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
    // Recomputes the cards whose inputs changed (every card on a clock tick) and the other
    // downloads; the models change the rows that differ.
    void refreshCards(bool clockTicked = false);
    ScreeningRow cardRow(const OfflineEventItem &event, const CardInputs &inputs, bool recompute) const;
    CardInputs cardInputs(const OfflineEventItem &event) const;
    // Tasks of an earlier session drop their results: a sign-out or sign-in has happened since.
    bool isStale(quint64 generation) const { return generation != m_sessionGeneration; }
    // Samples every running download's bytes once a second for its speed and time left.
    void sampleTransfers();
    QCoro::Task<> track(QCoro::Task<> task);

    Dependencies m_dependencies;
    // Shared with the service client: one network session for the window.
    QNetworkAccessManager *m_network;
    OrvaneAPI *m_api;
    WebAuthSession *m_webAuth;
    UsageReporter *m_usage;
    QPointer<DownloadManager> m_downloadManager;
    QPointer<PlayerController> m_playerController;
    QMetaObject::Connection m_damageConnection;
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
    ScreeningListModel *m_screenings;
    OtherDownloadListModel *m_otherDownloads;
    QHash<QString, CardInputs> m_cardInputs;
    QTimer m_transferTicker;
    QElapsedTimer m_transferClock;
    QHash<QString, TransferRate> m_transferRates;
    // Bytes per second of the latest download measured in this run.
    std::optional<double> m_lastThroughput;
    bool m_wasSessionExpired = false;
    bool m_isRestoringSession = true;
    quint64 m_sessionGeneration = 0;
    int m_operationsInFlight = 0;
};

} // namespace orvane
