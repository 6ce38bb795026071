#pragma once

#include "MediaPlayer.h"

#include <QPointer>
#include <QQuickFramebufferObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace orvane {

// The picture of a MediaPlayer, drawn by mpv's OpenGL render API into a framebuffer that Qt
// Quick shows. Needs Qt Quick on OpenGL.
class VideoItem : public QQuickFramebufferObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvane::MediaPlayer *player READ player WRITE setPlayer NOTIFY playerChanged)
public:
    // Shared with the renderer, whose mpv callback asks for a redraw from mpv's thread: the lock
    // keeps the item from going away while the request is posted.
    struct RedrawRequest
    {
        std::mutex mutex;
        QQuickItem *item = nullptr;
        void post();
    };

    explicit VideoItem(QQuickItem *parent = nullptr);
    ~VideoItem() override;

    MediaPlayer *player() const { return m_player; }
    void setPlayer(MediaPlayer *player);

    Renderer *createRenderer() const override;

Q_SIGNALS:
    void playerChanged();

private:
    QPointer<MediaPlayer> m_player;
    std::shared_ptr<RedrawRequest> m_redraw;
};

} // namespace orvane
