/*
 * Writes files through a temporary file and a rename using raw POSIX calls, so every failure is
 * seen, and moves unreadable files aside.
 */
#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {

bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error, int mode)
{
    // Eight characters of a fresh UUID make a name clash unlikely; O_EXCL makes a clash fail
    // instead of reusing the file.
    const QString temporary
        = path + QStringLiteral(".tmp-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QByteArray temporaryName = QFile::encodeName(temporary);
    // Every failure removes the temporary file; callers capture errno before close, which could
    // change it.
    auto failed = [&](int code) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        ::unlink(temporaryName.constData());
        return false;
    };
    const int fd = ::open(temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    if (fd < 0)
        return failed(errno);
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as ENOSPC and ends the loop instead of spinning.
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            ::close(fd);
            return failed(code);
        }
        written += n;
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failed(code);
    }
    if (::close(fd) != 0)
        return failed(errno);
    // rename replaces the target in one step, so readers see either the old file or the complete
    // new one.
    if (::rename(temporaryName.constData(), QFile::encodeName(path).constData()) != 0)
        return failed(errno);
    // The rename itself reaches the disk with its folder.
    const int dir = ::open(
        QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not reported as a failure.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

QString setAsideCorrupt(const QString &path)
{
    const QString aside = path + QStringLiteral(".corrupt");
    // An older .corrupt file is removed first; if the rename still fails, the result is empty.
    QFile::remove(aside);
    return QFile::rename(path, aside) ? aside : QString();
}

} // namespace orvane
