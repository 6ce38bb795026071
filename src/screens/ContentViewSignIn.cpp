// The sign-in screen's operations: e-mail and password, the web sign-in, the problems shown
// after a failure, the rate-limit pause and the development build's API URL field.
#include "Bundle.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "Usage.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace orvane {

// Delegates to the free remainingPause with the stored retry time and the injected clock;
// canSignIn reads zero as no pause.
qint64 ContentView::remainingPause() const
{
    return orvane::remainingPause(m_signInRetryAt, m_dependencies.now());
}

// The rate-limit banner is derived on each read rather than stored. It counts down with the clock
// and gives way to m_signInProblem once the pause drops below one.
std::optional<SignInProblem> ContentView::signInBannerValue() const
{
    const qint64 pause = remainingPause();
    if (pause >= 1)
        return SignInProblem::rateLimited(pause);
    return m_signInProblem;
}

bool ContentView::canSignIn() const
{
    return !m_email.isEmpty() && !m_password.isEmpty() && !m_isBusy && remainingPause() == 0;
}

void ContentView::signIn()
{
    if (!canSignIn())
        return;
    // Busy is set first so that canSignIn refuses a second press while the request runs, and the
    // old banner is cleared before the new attempt.
    setBusy(true);
    setSignInProblem(std::nullopt);
    track(signInWithPassword(m_email, m_password));
}

QCoro::Task<> ContentView::signInWithPassword(QString email, QString password)
{
    // The view can be destroyed while the coroutine is suspended. QPointer becomes null then, and
    // no member is touched afterwards.
    QPointer<ContentView> self(this);
    // The exception is held and handled after the try block so the self check runs first;
    // showSignInFailure then rethrows it to sort it by type.
    std::exception_ptr failure;
    try {
        co_await m_api->signIn(email, password);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        showSignInFailure(failure, QStringLiteral("email"));
        setBusy(false);
        co_return;
    }
    signedIn(QStringLiteral("email"));
}

// Both sign-in paths end here, with provider set to "email" or the OAuth path name. Clearing the
// retry time also ends any rate-limit pause.
void ContentView::signedIn(const QString &provider)
{
    m_usage->track(Usage::Event::SignedIn, {{QStringLiteral("provider"), provider}});
    // A new session: whatever an earlier one left in flight is dropped when it comes back.
    ++m_sessionGeneration;
    setBusy(false);
    setSignInRetryAt(std::nullopt);
    refresh();
}

void ContentView::signInWith(const QString &providerName)
{
    std::optional<OAuthProvider> provider;
    if (providerName == QLatin1String("google"))
        provider = OAuthProvider::google;
    else if (providerName == QLatin1String("facebook"))
        provider = OAuthProvider::facebook;
    // Only the exact names "google" and "facebook" map to a provider; any other name, such as
    // "Google", returns with nothing changed.
    if (!provider || m_isBusy)
        return;
    const auto start = m_api->oauthStartURL(*provider);
    // Without a start URL it returns before busy is set, so the screen is not left busy with no
    // task behind it.
    if (!start)
        return;
    setBusy(true);
    setSignInProblem(std::nullopt);
    track(signInWithProvider(*provider, *start));
}

QCoro::Task<> ContentView::signInWithProvider(OAuthProvider provider, QUrl start)
{
    QPointer<ContentView> self(this);
    const QString name = pathName(provider);
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        const QUrl callback = co_await m_webAuth->start(start);
        // Checked right after the wait and before m_api is used, since the view may be gone when
        // the browser step returns.
        if (!self)
            co_return;
        m_api->completeOAuthSignIn(callback);
    } catch (const WebAuthError &error) {
        // Only canceledLogin is taken as the viewer backing out: it is tracked with reason
        // "cancelled" and shows no banner. Any other WebAuthError goes to showSignInFailure as an
        // error.
        cancelled = error.code() == WebAuthError::canceledLogin;
        if (!cancelled)
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (cancelled) {
        m_usage->track(Usage::Event::SignInFailed,
            {{QStringLiteral("provider"), name}, {QStringLiteral("reason"), QStringLiteral("cancelled")}});
        setBusy(false);
        co_return;
    }
    if (failure) {
        showSignInFailure(failure, name);
        setBusy(false);
        co_return;
    }
    signedIn(name);
}

void ContentView::cancelWebSignIn()
{
    m_webAuth->cancel();
}

void ContentView::handleCallback(const QUrl &url)
{
    m_webAuth->handleCallback(url);
}

// Rethrowing lets the handlers sort the failure by type. They are tried in order, so the specific
// types must stay above std::exception.
void ContentView::showSignInFailure(const std::exception_ptr &error, const QString &provider)
{
    QString reason;
    try {
        std::rethrow_exception(error);
    } catch (const APIError &apiError) {
        // A rate limit sets no problem. Instead retryAt becomes now plus retryAfter seconds; for
        // example, 30 gives a 30 s pause that signInBannerValue reports and canSignIn waits out.
        if (apiError.kind() == APIError::Kind::rateLimited) {
            reason = QStringLiteral("rate_limited");
            setSignInRetryAt(m_dependencies.now().addSecs(apiError.retryAfter()));
        } else if (apiError.kind() == APIError::Kind::rest) {
            reason = QStringLiteral("rejected");
            setSignInProblem(SignInProblem::rejected(apiError.message()));
        } else {
            reason = QStringLiteral("error");
            Diagnostics::captureError(apiError);
            setSignInProblem(SignInProblem::error(apiError.errorDescription()));
        }
    } catch (const NetworkError &) {
        reason = QStringLiteral("offline");
        setSignInProblem(SignInProblem::offline());
    } catch (const WebAuthError &webError) {
        reason = QStringLiteral("error");
        Diagnostics::captureError(webError);
        setSignInProblem(SignInProblem::error(webError.description()));
    } catch (const std::exception &other) {
        reason = QStringLiteral("error");
        Diagnostics::captureError(other);
        setSignInProblem(SignInProblem::error(QString::fromUtf8(other.what())));
    }
    m_usage->track(Usage::Event::SignInFailed,
        {{QStringLiteral("provider"), provider}, {QStringLiteral("reason"), reason}});
}

// Alt plays the part of the Option key on Linux keyboards.
void ContentView::watchOptionKey()
{
    if (!m_api->bundle().isDevelopmentBuild())
        return;
    // Reads the modifier state now, because an Alt key already held when watching starts sends no
    // KeyPress for the filter to see.
    setShowsAPIURL(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier));
    // The flag records that the application-wide filter is installed, so stopWatchingOptionKey
    // removes only what was added.
    if (!m_watchingOptionKey) {
        qGuiApp->installEventFilter(this);
        m_watchingOptionKey = true;
    }
}

void ContentView::stopWatchingOptionKey()
{
    // qGuiApp can be null once the application object is gone; the flag is reset either way.
    if (m_watchingOptionKey && qGuiApp)
        qGuiApp->removeEventFilter(this);
    m_watchingOptionKey = false;
}

bool ContentView::eventFilter(QObject *watched, QEvent *event)
{
    // An Alt press, or any key event with Alt held, turns the URL field on; this filter never
    // turns it off.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Alt && event->type() == QEvent::KeyPress)
            || key->modifiers().testFlag(Qt::AltModifier))
            setShowsAPIURL(true);
    }
    return QObject::eventFilter(watched, event); // every event passes on unchanged
}

} // namespace orvane
