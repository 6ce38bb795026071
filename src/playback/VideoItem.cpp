#include "VideoItem.h"

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>

#include <mpv/render_gl.h>

namespace orvane {

namespace {

void *glProcAddress(void *, const char *name)
{
    QOpenGLContext *context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void *>(context->getProcAddress(name)) : nullptr;
}

// Lives on the render thread. The mpv render context is made at the first frame, when the
// OpenGL context is current, and freed before the link lets go of the mpv handle.
class MpvRenderer : public QQuickFramebufferObject::Renderer
{
public:
    MpvRenderer(
        std::shared_ptr<MediaPlayer::RenderLink> link, std::shared_ptr<VideoItem::RedrawRequest> redraw)
        : m_link(std::move(link))
        , m_redraw(std::move(redraw))
    {
    }

    ~MpvRenderer() override
    {
        if (m_context) {
            mpv_render_context_free(m_context);
            m_link->renderContextFreed();
        }
    }

    void synchronize(QQuickFramebufferObject *item) override
    {
        // The player may be set after the first frame; it is never replaced.
        if (!m_link) {
            if (MediaPlayer *player = static_cast<VideoItem *>(item)->player())
                m_link = player->renderLink();
        }
    }

    QOpenGLFramebufferObject *createFramebufferObject(const QSize &size) override
    {
        return new QOpenGLFramebufferObject(size);
    }

    void render() override
    {
        QOpenGLFramebufferObject *target = framebufferObject();
        if (!m_context && m_link && m_link->handle() && !m_failed)
            createContext();
        if (!m_context) {
            QOpenGLFunctions *gl = QOpenGLContext::currentContext()->functions();
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        mpv_render_context_update(m_context);
        mpv_opengl_fbo fbo {int(target->handle()), target->width(), target->height(), 0};
        int flipY = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flipY},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(m_context, params);
        // mpv leaves its own OpenGL state behind; Qt Quick expects its own.
        QQuickOpenGLUtils::resetOpenGLState();
    }

private:
    void createContext()
    {
        mpv_opengl_init_params glParams {glProcAddress, nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &glParams},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&m_context, m_link->handle(), params) < 0) {
            m_context = nullptr;
            m_failed = true;
            return;
        }
        mpv_render_context_set_update_callback(
            m_context, [](void *redraw) { static_cast<VideoItem::RedrawRequest *>(redraw)->post(); },
            m_redraw.get());
        m_link->renderContextCreated();
    }

    std::shared_ptr<MediaPlayer::RenderLink> m_link;
    std::shared_ptr<VideoItem::RedrawRequest> m_redraw;
    mpv_render_context *m_context = nullptr;
    bool m_failed = false;
};

} // namespace

void VideoItem::RedrawRequest::post()
{
    const std::lock_guard lock(mutex);
    if (item)
        QMetaObject::invokeMethod(item, &QQuickItem::update, Qt::QueuedConnection);
}

VideoItem::VideoItem(QQuickItem *parent)
    : QQuickFramebufferObject(parent)
    , m_redraw(std::make_shared<RedrawRequest>())
{
    m_redraw->item = this;
    // The picture is drawn at the item's size, so mpv scales it as it would in its own window.
    setTextureFollowsItemSize(true);
}

VideoItem::~VideoItem()
{
    const std::lock_guard lock(m_redraw->mutex);
    m_redraw->item = nullptr;
}

void VideoItem::setPlayer(MediaPlayer *player)
{
    if (m_player == player)
        return;
    m_player = player;
    Q_EMIT playerChanged();
    update();
}

QQuickFramebufferObject::Renderer *VideoItem::createRenderer() const
{
    // Called on the render thread while the GUI thread waits, so reading the player is safe.
    return new MpvRenderer(m_player ? m_player->renderLink() : nullptr, m_redraw);
}

} // namespace orvane
