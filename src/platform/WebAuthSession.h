#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

// Why a web sign-in ended without a callback.
class WebAuthError : public std::exception
{
public:
    enum Code {
        // The viewer cancelled, or a newer sign-in replaced this one.
        canceledLogin = 1,
        // No browser could be asked to open the start address.
        browserUnavailable = 2,
    };

    explicit WebAuthError(Code code);
    Code code() const { return m_code; }
    QString description() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Code m_code;
    QByteArray m_what;
};

// A browser-based sign-in: opens the start address in the viewer's browser and waits for the
// service to redirect to this app's address scheme. The redirect reaches the running app as a
// launch argument (the desktop entry's scheme handler and the single-instance hand-off); whoever
// receives it passes it to handleCallback().
//
// A callback is taken only while a sign-in this object started is waiting, and only once; any
// other is ignored, so a link crafted elsewhere cannot sign the viewer in behind their back.
class WebAuthSession : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isPending READ isPending NOTIFY pendingChanged)
public:
    // Asks a browser to open an address; false when none could be started.
    using BrowserOpener = std::function<bool(const QUrl &)>;

    // The default opener hands the address to xdg-open.
    explicit WebAuthSession(QString callbackScheme, QObject *parent = nullptr);
    WebAuthSession(QString callbackScheme, BrowserOpener opener, QObject *parent = nullptr);
    ~WebAuthSession() override;

    static bool openWithDesktop(const QUrl &url);

    // Opens startURL and resolves with the callback address. Throws WebAuthError: canceledLogin
    // after cancel() or when a newer start() replaces this one; browserUnavailable when the
    // browser could not be opened.
    QCoro::Task<QUrl> start(QUrl startURL);

    bool isPending() const { return m_pending != nullptr; }
    QString callbackScheme() const { return m_callbackScheme; }

public Q_SLOTS:
    // Ends the waiting sign-in, if any, with canceledLogin.
    void cancel();
    // A callback address from outside. Returns whether it was taken.
    bool handleCallback(const QUrl &url);

Q_SIGNALS:
    void pendingChanged();

public:
    // One start() and how it ended.
    struct Attempt;

private:
    void finish(const QUrl &url, int error, bool resumeNow = false);

    QString m_callbackScheme;
    BrowserOpener m_opener;
    std::shared_ptr<Attempt> m_pending;
};

} // namespace orvane
