#include "Bundle.h"
#include "OrvaneApp.h"
#include "SingleInstance.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>

#include <clocale>

Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication application(argc, argv);
    // The media player parses numbers with the C locale; Qt has just set the user's.
    std::setlocale(LC_NUMERIC, "C");

    const orvane::Bundle &bundle = orvane::Bundle::main();
    QGuiApplication::setApplicationName(QStringLiteral("orvane-player"));
    QGuiApplication::setApplicationDisplayName(bundle.appName());
    QGuiApplication::setApplicationVersion(
        bundle.info().value(QLatin1String("CFBundleShortVersionString")).toString());
    QGuiApplication::setDesktopFileName(QStringLiteral("orvane-player"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    const QStringList arguments = QGuiApplication::arguments().mid(1);
    const QString key
        = bundle.identifier().isEmpty() ? QStringLiteral("com.orvane.mac") : bundle.identifier();
    orvane::SingleInstance instance(key);
    switch (instance.claim(arguments)) {
    case orvane::SingleInstance::Role::Secondary:
        return 0;
    case orvane::SingleInstance::Role::Failed:
        qWarning("Could not reach or become the running instance; starting on its own.");
        break;
    case orvane::SingleInstance::Role::Primary:
        break;
    }

    orvane::OrvaneApp app(bundle);
    QObject::connect(
        &instance, &orvane::SingleInstance::argumentsReceived, &app, &orvane::OrvaneApp::handleArguments);
    app.start();
    if (!arguments.isEmpty())
        app.handleArguments(arguments);
    return QGuiApplication::exec();
}
