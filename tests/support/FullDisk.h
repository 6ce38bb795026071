#pragma once

// A folder on a file system with no space left: a small tmpfs mounted in a fresh temporary folder
// and filled to the last byte. Mounting needs root; without it `problem` says why and a test can
// fall back to a file-size limit (FileSizeLimit), which fails writes the same way.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orvane::test {

class FullDisk
{
public:
    explicit FullDisk(qint64 bytes = 256 * 1024)
    {
        if (!m_dir.isValid()) {
            problem = QStringLiteral("no temporary folder");
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, options.constData())
            != 0) {
            problem = QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_mounted = true;
    }
    ~FullDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Takes every byte that is left, with a filler file; true once a write met ENOSPC.
    bool fill()
    {
        const int fd
            = ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'f');
        bool full = false;
        for (;;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
            if (n < 0 && errno == ENOSPC) {
                full = true;
                break;
            }
            if (n <= 0)
                break;
        }
        ::close(fd);
        return full;
    }
    void freeSpace() { QFile::remove(fillerPath()); }

    QString problem;

private:
    QString fillerPath() const { return m_dir.filePath(QStringLiteral(".filler")); }
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// While it lives, this process cannot make a file larger than `bytes`: a write past it fails with
// EFBIG (SIGXFSZ is ignored), as a full disk fails with ENOSPC.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};

} // namespace orvane::test
