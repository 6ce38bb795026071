#include "FetchCommand.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-downloadd"));
    const QStringList arguments = app.arguments().mid(1);
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("fetch"))
        return orvane::downloads::runFetchCommand(arguments.mid(1));
    QTextStream(stderr) << "usage: orvane-downloadd fetch URL --into DIR [--peak-bit-rate N]\n";
    return 2;
}
