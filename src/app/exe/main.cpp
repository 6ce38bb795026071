#include "Bundle.h"
#include "Keychain.h"
#include "LaunchArguments.h"
#include "OrvaneApp.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"

#include <QGuiApplication>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>

#include <clocale>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

int main(int argc, char *argv[])
{
    // Before anything else: a sign-in callback carries a token, and command lines are public.
    const QStringList callbacks
        = orvane::takeCallbackArguments(argc, argv, orvane::OrvaneApp::callbackScheme);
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

    QStringList arguments = QGuiApplication::arguments().mid(1);
    arguments.removeAll(QString()); // the callbacks' places, wiped
    arguments += callbacks;
    const QString key
        = bundle.identifier().isEmpty() ? QStringLiteral("com.orvane.mac") : bundle.identifier();
    orvane::SingleInstance instance(key);
    // Two instances would both write the downloads file: a launch that cannot be sure it is the
    // only one ends.
    switch (instance.claim(arguments)) {
    case orvane::SingleInstance::Role::Secondary:
        return 0;
    case orvane::SingleInstance::Role::Unanswered:
        std::fprintf(stderr,
            "%s is already running but does not respond. Quit it, or try again in a moment.\n",
            qPrintable(bundle.appName()));
        return 1;
    case orvane::SingleInstance::Role::Failed:
        std::fprintf(
            stderr, "%s cannot start: %s.\n", qPrintable(bundle.appName()), qPrintable(instance.problem()));
        return 1;
    case orvane::SingleInstance::Role::Primary:
        break;
    }

    // A log-out, kill or Ctrl-C leaves the way Quit does, through aboutToQuit.
    orvane::TerminationSignals terminationSignals;
    QObject::connect(
        &terminationSignals, &orvane::TerminationSignals::received, &application, &QCoreApplication::quit);

    orvane::OrvaneApp app(bundle);
    QObject::connect(
        &instance, &orvane::SingleInstance::argumentsReceived, &app, &orvane::OrvaneApp::handleArguments);
    app.start();
    if (!arguments.isEmpty())
        app.handleArguments(arguments);
    const int status = QGuiApplication::exec();
    // A session saved or deleted just before the end is written before the process goes.
    orvane::Keychain::finishPending(std::chrono::seconds(5));
    return status;
}
