#include "WebAuthSession.h"

#include <QLoggingCategory>
#include <QProcess>

#include <coroutine>

Q_LOGGING_CATEGORY(lcWebAuth, "orvane.platform.webauth")

namespace orvane {

// One start(): how it ended, and the coroutine waiting for that.
struct WebAuthSession::Attempt
{
    bool ended = false;
    QUrl url;
    int error = 0;
    std::coroutine_handle<> waiting;
};

namespace {

struct AttemptEnd
{
    std::shared_ptr<WebAuthSession::Attempt> attempt;
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> handle) noexcept;
    void await_resume() const noexcept { }
};

} // namespace

WebAuthError::WebAuthError(Code code)
    : m_code(code)
    , m_what(description().toUtf8())
{
}

QString WebAuthError::description() const
{
    switch (m_code) {
    case canceledLogin:
        return QStringLiteral("The sign-in was cancelled.");
    case browserUnavailable:
        return QStringLiteral("No web browser could be opened for the sign-in.");
    }
    return {};
}

WebAuthSession::WebAuthSession(QString callbackScheme, QObject *parent)
    : WebAuthSession(std::move(callbackScheme), &WebAuthSession::openWithDesktop, parent)
{
}

WebAuthSession::WebAuthSession(QString callbackScheme, BrowserOpener opener, QObject *parent)
    : QObject(parent)
    , m_callbackScheme(std::move(callbackScheme))
    , m_opener(std::move(opener))
{
}

WebAuthSession::~WebAuthSession()
{
    // A waiting start() must not hang forever on an object that is gone.
    if (isPending())
        finish({}, WebAuthError::canceledLogin, true);
}

bool WebAuthSession::openWithDesktop(const QUrl &url)
{
    // An argument list, not a shell line: the address cannot become a command.
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({url.toString(QUrl::FullyEncoded)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

QCoro::Task<QUrl> WebAuthSession::start(QUrl startURL)
{
    // A newer sign-in replaces a waiting one, as a second click on the button would.
    if (isPending())
        finish({}, WebAuthError::canceledLogin);

    auto attempt = std::make_shared<Attempt>();
    m_pending = attempt;
    Q_EMIT pendingChanged();

    if (!m_opener || !m_opener(startURL)) {
        if (m_pending == attempt) {
            m_pending.reset();
            Q_EMIT pendingChanged();
        }
        throw WebAuthError(WebAuthError::browserUnavailable);
    }
    // A named awaiter: g++ 12 destroys a temporary one twice, dropping the attempt under us.
    AttemptEnd end {attempt};
    co_await end;
    // Only the attempt is touched from here on: this object may be gone.
    if (attempt->error != 0)
        throw WebAuthError(WebAuthError::Code(attempt->error));
    co_return attempt->url;
}

void WebAuthSession::cancel()
{
    if (isPending())
        finish({}, WebAuthError::canceledLogin);
}

bool WebAuthSession::handleCallback(const QUrl &url)
{
    if (url.scheme().compare(m_callbackScheme, Qt::CaseInsensitive) != 0) {
        qCInfo(lcWebAuth) << "Ignored an address with the scheme" << url.scheme();
        return false;
    }
    if (!isPending()) {
        // Its query carries a token: only the host is worth logging.
        qCWarning(lcWebAuth) << "Ignored a sign-in callback that no sign-in of this app was waiting for"
                             << url.host();
        return false;
    }
    finish(url, 0);
    return true;
}

void WebAuthSession::finish(const QUrl &url, int error, bool resumeNow)
{
    const std::shared_ptr<Attempt> attempt = std::exchange(m_pending, nullptr);
    attempt->ended = true;
    attempt->url = url;
    attempt->error = error;
    if (!resumeNow)
        Q_EMIT pendingChanged();
    auto resume = [attempt] {
        if (attempt->waiting)
            std::exchange(attempt->waiting, {}).resume();
    };
    // The waiting caller resumes from the event loop, not inside whoever ended the attempt.
    if (resumeNow)
        resume();
    else
        QMetaObject::invokeMethod(this, resume, Qt::QueuedConnection);
}

bool AttemptEnd::await_ready() const noexcept
{
    return attempt->ended;
}

void AttemptEnd::await_suspend(std::coroutine_handle<> handle) noexcept
{
    attempt->waiting = handle;
}

} // namespace orvane
