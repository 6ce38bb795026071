#pragma once

#include <QObject>
#include <QUrl>

namespace orvane {

// Tells the viewer about newer builds from an appcast feed. It downloads and runs nothing.
class Updater : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit Updater(QUrl feedURL, QString currentVersion, QObject *parent = nullptr);

    void start();
    bool canCheckForUpdates() const { return m_canCheck; }
    Q_INVOKABLE void checkForUpdates();

    QUrl feedURL() const { return m_feedURL; }

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void setCanCheck(bool canCheck);

    QUrl m_feedURL;
    QString m_currentVersion;
    bool m_started = false;
    bool m_canCheck = false;
};

} // namespace orvane
