#include "Sha256.h"

#include <QFile>

#include <openssl/evp.h>

#include <algorithm>

namespace orvane::downloads {

namespace {
constexpr qint64 readBufferBytes = 128 * 1024;
}

Sha256::Sha256()
{
    reset();
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_ctx);
}

void Sha256::reset()
{
    if (!m_ctx)
        m_ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
    bytes = 0;
}

void Sha256::add(const char *data, size_t n)
{
    EVP_DigestUpdate(m_ctx, data, n);
    bytes += qint64(n);
}

QByteArray Sha256::hex() const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, m_ctx);
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return QByteArray(reinterpret_cast<char *>(digest), int(length)).toHex();
}

bool hashFile(const QString &path, qint64 length, Sha256 &sha)
{
    sha.reset();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(int(readBufferBytes), Qt::Uninitialized);
    while (sha.bytes < length) {
        const qint64 n = file.read(buffer.data(), std::min<qint64>(buffer.size(), length - sha.bytes));
        if (n <= 0)
            return false;
        sha.add(buffer.constData(), size_t(n));
    }
    return true;
}

} // namespace orvane::downloads
