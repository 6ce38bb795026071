#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

namespace orvane::desktop {

// Keeps the screen saver and idle sleep away while asked to: the screen saver's Inhibit on the
// session bus, and the desktop portal's Inhibit where a portal is present. Every call is
// asynchronous; an answer that arrives after the inhibition was given up is released at once.
class ScreenSaverInhibitor : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString applicationName;
        QString reason;
    };

    explicit ScreenSaverInhibitor(
        Options options, QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~ScreenSaverInhibitor() override;

    void setInhibited(bool inhibited);
    bool isInhibited() const { return m_inhibited; }

private:
    void inhibit();
    void release();
    bool portalPresent();

    Options m_options;
    QDBusConnection m_bus;
    bool m_inhibited = false;
    // Counts inhibitions; an answer for an older one is released as soon as it arrives.
    quint64 m_generation = 0;
    std::optional<uint> m_cookie;
    QString m_portalRequest;
    std::optional<bool> m_portalPresent;
};

} // namespace orvane::desktop
