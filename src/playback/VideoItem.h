#pragma once

#include "MediaPlayer.h"

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace orvane {

// The picture of a MediaPlayer. mpv's OpenGL renderer draws it straight into the window's
// framebuffer before Qt Quick draws the scene, so the rest of the scene lies over it: the item
// stands for the whole window (the player view is edge to edge), and nothing opaque may lie
// between it and the window (no window background). Drawing through a framebuffer object
// instead costs a third more processor time in software rendering. Needs Qt Quick on OpenGL.
class VideoItem : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvane::MediaPlayer *player READ player WRITE setPlayer NOTIFY playerChanged)
public:
    class Underlay;

    explicit VideoItem(QQuickItem *parent = nullptr);
    ~VideoItem() override;

    MediaPlayer *player() const { return m_player; }
    void setPlayer(MediaPlayer *player);

Q_SIGNALS:
    void playerChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void attach(QQuickWindow *window);
    void detach();

    QPointer<MediaPlayer> m_player;
    QPointer<QQuickWindow> m_window;
    std::shared_ptr<Underlay> m_underlay;
};

} // namespace orvane
