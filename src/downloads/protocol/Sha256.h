#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

struct evp_md_ctx_st;

namespace orvane::downloads {

// A running SHA-256 of the bytes of one file, fed as they arrive.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void reset();
    void add(const char *data, size_t n);
    // Lower-case hex of what was added so far; adding may go on afterwards.
    QByteArray hex() const;

    qint64 bytes = 0;

private:
    evp_md_ctx_st *m_ctx = nullptr;
};

// Hashes the first `length` bytes of a file into `sha` (reset first); false when it cannot be
// read that far.
bool hashFile(const QString &path, qint64 length, Sha256 &sha);

} // namespace orvane::downloads
