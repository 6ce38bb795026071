#include "OrvaneApp.h"

#include "ContentView.h"
#include "CrashReporter.h"
#include "DesktopIntegration.h"
#include "DownloadManager.h"
#include "DownloadServiceSession.h"
#include "PlayerController.h"
#include "ScreeningsCommands.h"
#include "Updater.h"
#include "Usage.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPainter>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

Q_LOGGING_CATEGORY(lcApp, "orvane.app")
// The player window's view; importing it here brings it to every user of the app.
Q_IMPORT_QML_PLUGIN(Orvane_PlaybackPlugin)

namespace orvane {

namespace {

const QHash<QString, QString> windowSources = {
    {QString::fromLatin1(OrvaneApp::screeningsWindowId),
        QStringLiteral("qrc:/Orvane/App/ScreeningsWindow.qml")},
    {QString::fromLatin1(OrvaneApp::playerWindowId), QStringLiteral("qrc:/Orvane/App/PlayerWindow.qml")},
};

// Linux has no Dock badge; the window icon is what the task switcher and panels show, so the
// development build wears its mark there.
QIcon badgedIcon(const QString &label)
{
    QIcon base(QStringLiteral(":/orvane/icons/orvane-player.svg"));
    QIcon badged;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(QColor(0x6E, 0x3C, 0xF0));
        }
        if (!label.isEmpty() && size >= 32) {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            const QRectF band(0, size * 0.62, size, size * 0.38);
            painter.fillRect(band, QColor(0xE5, 0x39, 0x35));
            QFont font = painter.font();
            font.setBold(true);
            font.setPixelSize(int(size * 0.26));
            painter.setFont(font);
            painter.setPen(Qt::white);
            painter.drawText(band, Qt::AlignCenter, label);
        }
        badged.addPixmap(pixmap);
    }
    return badged;
}

} // namespace

OrvaneApp::OrvaneApp(const Bundle &bundle, QObject *parent)
    : QObject(parent)
    , m_bundle(bundle)
{
}

void OrvaneApp::quit()
{
    if (m_quitHandler)
        m_quitHandler();
    else
        QCoreApplication::quit();
}

OrvaneApp::~OrvaneApp()
{
    // Windows first: their bindings read the controllers below.
    for (const auto &window : std::as_const(m_windows))
        delete window.data();
    m_windows.clear();
    m_engine.reset();
}

void OrvaneApp::start()
{
    // 1. The updater, started at once.
    m_updater = new Updater(
        Updater::Options {
            QUrl(m_bundle.infoString(QLatin1String(Bundle::updateFeedURLKey)).value_or(QString())),
            m_bundle.info().value(QLatin1String("CFBundleShortVersionString")).toString(),
            m_bundle.info().value(QLatin1String("CFBundleVersion")).toString(), m_bundle.appName(),
            m_bundle.supportFolderPath()},
        this);
    m_updater->start();
    m_checkForUpdates = new CheckForUpdatesModel(m_updater, this);

    // 2. The crash reporter with its project address and environment; every subsystem reaches
    // it through Diagnostics from here on.
    const QString version = m_bundle.info().value(QLatin1String("CFBundleShortVersionString")).toString();
    const QString build = m_bundle.info().value(QLatin1String("CFBundleVersion")).toString();
    m_crashReporter = std::make_unique<CrashReporter>(CrashReporter::Options {
        QUrl(m_bundle.infoString(QLatin1String(Bundle::crashReporterDSNKey)).value_or(QString())),
        m_bundle.crashReporterEnvironment(),
        QStringLiteral("%1@%2+%3").arg(m_bundle.identifier(), version, build),
        m_bundle.supportFolderPath() + QStringLiteral("/CrashReports"), m_bundle.appName()});
    m_crashReporter->start();
    CrashReporter::setCurrent(m_crashReporter.get());

    // 3. The analytics client, so that it exists before the first event.
    Usage::reporter();

    // 4. The development build's mark.
    markDevelopmentBuild();

    m_commands = new ScreeningsCommands(this);
    // The player's picture is drawn with OpenGL; this must precede the first window.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    m_engine = std::make_unique<QQmlEngine>();
    m_engine->addImportPath(QStringLiteral("qrc:/"));
    // A plain engine only announces Qt.quit(); nothing quits unless it is handed on.
    connect(m_engine.get(), &QQmlEngine::quit, this, &OrvaneApp::quit);

    // 5. A regular application in front: the main window, raised and active.
    openWindow(QString::fromLatin1(screeningsWindowId));

    // 6. The desktop's facilities: media controls, notifications, the launcher, no screen saver.
    const QString screenings = QString::fromLatin1(screeningsWindowId);
    m_desktop = new DesktopIntegration(playerController(), downloadManager(), m_bundle.appName(),
        {[this, screenings] {
             QQuickWindow *main = window(screenings);
             return main && main->isVisible() && main->isActive();
         },
            [this](const QString &id, const QString &action) { showScreening(id, action); },
            [this, screenings] {
                const bool playing = m_playerController && m_playerController->player()->currentItem();
                openWindow(playing ? QString::fromLatin1(playerWindowId) : screenings);
            },
            [this] { quit(); }},
        QDBusConnection::sessionBus(), this);
}

void OrvaneApp::showScreening(const QString &id, const QString &action)
{
    QQuickWindow *main = openWindow(QString::fromLatin1(screeningsWindowId));
    auto *view = main ? main->findChild<ContentView *>(QStringLiteral("contentView")) : nullptr;
    if (!view)
        return;
    view->reveal(id);
    if (!action.isEmpty())
        view->handleEventAction(id, action);
}

void OrvaneApp::markDevelopmentBuild()
{
    QGuiApplication::setWindowIcon(badgedIcon(m_bundle.badgeLabel()));
}

PlayerController *OrvaneApp::playerController()
{
    if (!m_playerController)
        m_playerController = new PlayerController(this);
    return m_playerController;
}

DownloadManager *OrvaneApp::downloadManager()
{
    if (!m_downloadManager) {
        // The session is named after the build, so a new run reaches the tasks an earlier run left.
        const QString identifier
            = m_bundle.identifier().isEmpty() ? QStringLiteral("com.orvane.mac") : m_bundle.identifier();
        m_downloadSession
            = new downloads::DownloadServiceSession(identifier + QStringLiteral(".downloads"), this);
        m_downloadManager = new DownloadManager(m_downloadSession, this);
    }
    return m_downloadManager;
}

std::unique_ptr<ContentView> OrvaneApp::makeContentView()
{
    ContentView::Dependencies dependencies;
    dependencies.api.bundle = m_bundle;
    auto view = std::make_unique<ContentView>(dependencies);
    view->setObjectName(QStringLiteral("contentView"));
    view->setDownloadManager(downloadManager());
    view->setPlayerController(playerController());
    connect(
        view.get(), &ContentView::openWindowRequested, this, [this](const QString &id) { openWindow(id); });
    return view;
}

QQuickWindow *OrvaneApp::window(const QString &id) const
{
    return m_windows.value(id);
}

QQuickWindow *OrvaneApp::openWindow(const QString &id)
{
    QQuickWindow *window = m_windows.value(id);
    if (!window) {
        const QString source = windowSources.value(id);
        if (source.isEmpty() || !m_engine) {
            qCWarning(lcApp) << "no window is declared as" << id;
            return nullptr;
        }
        QQmlComponent component(m_engine.get(), QUrl(source));
        if (!component.isReady()) {
            // Creating from a component with errors crashes in Qt 6.4; say what is wrong instead.
            qCCritical(lcApp) << "cannot load the" << id << "window:" << component.errorString();
            return nullptr;
        }
        QVariantMap properties {{QStringLiteral("app"), QVariant::fromValue(this)}};
        // The main window's controller talks to the service this build is configured with.
        std::unique_ptr<ContentView> view;
        if (id == QLatin1String(screeningsWindowId)) {
            view = makeContentView();
            properties.insert(QStringLiteral("contentView"), QVariant::fromValue(view.get()));
        }
        QObject *object = component.createWithInitialProperties(properties);
        window = qobject_cast<QQuickWindow *>(object);
        if (!window) {
            qCCritical(lcApp) << "cannot create the" << id << "window:" << component.errorString();
            delete object;
            return nullptr;
        }
        if (view)
            view.release()->setParent(window);
        window->setObjectName(id);
        m_windows.insert(id, window);
    }
    window->show();
    window->raise();
    window->requestActivate();
    return window;
}

void OrvaneApp::handleArguments(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        const QUrl url(argument, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String(callbackScheme))
            Q_EMIT callbackURLReceived(url);
    }
    // A launch from the desktop with the app already running brings its main window forward.
    if (m_engine)
        openWindow(QString::fromLatin1(screeningsWindowId));
}

} // namespace orvane
