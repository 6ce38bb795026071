#include "VideoItem.h"

#include <QOpenGLContext>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>
#include <QRunnable>

#include <mpv/render_gl.h>

#include <mutex>

namespace orvane {

namespace {

void *glProcAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

} // namespace

// The render-thread side of one item in one window: the mpv render context, made at the first
// frame when the window's OpenGL context is current and freed on the render thread, before the
// link lets go of the mpv handle.
class VideoItem::Underlay
{
public:
    Underlay(QQuickWindow *window, std::shared_ptr<MediaPlayer::RenderLink> link)
        : m_window(window)
        , m_link(std::move(link))
    {
    }

    // Render thread.
    void render()
    {
        if (!m_context && !m_failed) {
            std::shared_ptr<MediaPlayer::RenderLink> link;
            {
                const std::lock_guard lock(m_mutex);
                link = m_link;
            }
            if (link)
                create(link);
        }
        if (!m_context)
            return;
        m_window->beginExternalCommands();
        // Qt Quick's pass may have left depth, stencil, scissor or colour masks set for its own
        // batches; mpv expects the defaults.
        QQuickOpenGLUtils::resetOpenGLState();
        mpv_render_context_update(m_context);
        const QSize size = m_window->size() * m_window->effectiveDevicePixelRatio();
        mpv_opengl_fbo fbo {int(QOpenGLContext::currentContext()->defaultFramebufferObject()), size.width(),
            size.height(), 0};
        int flipY = 1;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flipY},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(m_context, params);
        // mpv leaves its own OpenGL state behind; Qt Quick expects its own.
        QQuickOpenGLUtils::resetOpenGLState();
        m_window->endExternalCommands();
    }

    // Render thread, with the OpenGL context current (or gone with the window).
    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_redrawTarget = nullptr;
        }
        if (!m_context)
            return;
        mpv_render_context_free(m_context);
        m_context = nullptr;
        std::exchange(m_contextLink, nullptr)->renderContextFreed();
    }

    // GUI thread: where redraw requests go; null stops them.
    void setRedrawTarget(QQuickWindow *window)
    {
        const std::lock_guard lock(m_mutex);
        m_redrawTarget = window;
    }

    // GUI thread: the player's link once it has one (the player makes libmpv on its first film).
    void setLink(std::shared_ptr<MediaPlayer::RenderLink> link)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_link)
            m_link = std::move(link);
    }

private:
    void create(const std::shared_ptr<MediaPlayer::RenderLink> &link)
    {
        mpv_opengl_init_params glParams {glProcAddress, nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glParams},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&m_context, link->handle(), params) < 0) {
            m_context = nullptr;
            m_failed = true;
            return;
        }
        mpv_render_context_set_update_callback(
            m_context, [](void *underlay) { static_cast<Underlay *>(underlay)->requestRedraw(); }, this);
        m_contextLink = link;
        link->renderContextCreated();
    }

    // Any of mpv's threads: a new frame is due.
    void requestRedraw()
    {
        const std::lock_guard lock(m_mutex);
        if (m_redrawTarget)
            QMetaObject::invokeMethod(m_redrawTarget, &QQuickWindow::update, Qt::QueuedConnection);
    }

    QQuickWindow *m_window;
    std::shared_ptr<MediaPlayer::RenderLink> m_link; // guarded by m_mutex
    // Render thread only: the link the render context was made from, kept until it is freed.
    std::shared_ptr<MediaPlayer::RenderLink> m_contextLink;
    mpv_render_context *m_context = nullptr;
    bool m_failed = false;
    std::mutex m_mutex;
    QQuickWindow *m_redrawTarget = nullptr;
};

namespace {

class ReleaseJob : public QRunnable
{
public:
    explicit ReleaseJob(std::shared_ptr<VideoItem::Underlay> underlay)
        : m_underlay(std::move(underlay))
    {
    }
    void run() override { m_underlay->release(); }

private:
    std::shared_ptr<VideoItem::Underlay> m_underlay;
};

} // namespace

VideoItem::VideoItem(QQuickItem *parent)
    : QQuickItem(parent)
{
}

VideoItem::~VideoItem()
{
    detach();
}

void VideoItem::setPlayer(MediaPlayer *player)
{
    if (m_player == player)
        return;
    if (m_player)
        disconnect(m_player, &MediaPlayer::renderLinkChanged, this, nullptr);
    m_player = player;
    if (player) {
        if (m_underlay && player->renderLink())
            m_underlay->setLink(player->renderLink());
        connect(player, &MediaPlayer::renderLinkChanged, this, [this] {
            if (m_underlay && m_player && m_player->renderLink())
                m_underlay->setLink(m_player->renderLink());
            if (m_window)
                m_window->update();
        });
    }
    Q_EMIT playerChanged();
    if (m_window)
        m_window->update();
}

void VideoItem::itemChange(ItemChange change, const ItemChangeData &value)
{
    if (change == ItemSceneChange) {
        detach();
        if (value.window)
            attach(value.window);
    }
    QQuickItem::itemChange(change, value);
}

void VideoItem::attach(QQuickWindow *window)
{
    m_window = window;
    m_underlay = std::make_shared<Underlay>(window, m_player ? m_player->renderLink() : nullptr);
    m_underlay->setRedrawTarget(window);
    std::weak_ptr<Underlay> underlay = m_underlay;
    // Both run on the render thread: the item must not be touched there, only the underlay.
    connect(
        window, &QQuickWindow::beforeRenderPassRecording, this,
        [underlay] {
            if (const auto alive = underlay.lock())
                alive->render();
        },
        Qt::DirectConnection);
    // Tied to the window, not the item: a release job that never got to run (a window that
    // never rendered again) still frees the render context when the window's graphics go.
    connect(
        window, &QQuickWindow::sceneGraphInvalidated, window,
        [underlay = m_underlay] { underlay->release(); }, Qt::DirectConnection);
}

void VideoItem::detach()
{
    if (!m_window || !m_underlay)
        return;
    disconnect(m_window, &QQuickWindow::beforeRenderPassRecording, this, nullptr);
    m_underlay->setRedrawTarget(nullptr);
    // The render context belongs to the render thread; free it there before the next frame.
    m_window->scheduleRenderJob(new ReleaseJob(m_underlay), QQuickWindow::NoStage);
    m_underlay.reset();
    m_window.clear();
}

} // namespace orvane
