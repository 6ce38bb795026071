#pragma once

#include <QString>

#include <exception>

namespace orvane::hls {

// Why a playlist could not be used. Codes are stable: the download service reports them.
enum class ErrorCode {
    NotAPlaylist = 1,
    Malformed = 2,
    LiveProgramme = 3,
    UnsupportedEncryption = 4,
    NoPlayableVariant = 5,
    UnsupportedAddress = 6,
    LoadFailed = 7,
    TooLarge = 8, // past one of the limits in Playlist.h
};

class HlsError : public std::exception
{
public:
    HlsError(ErrorCode code, QString message)
        : m_code(code)
        , m_message(std::move(message))
        , m_utf8(m_message.toUtf8())
    {
    }

    ErrorCode code() const { return m_code; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    ErrorCode m_code;
    QString m_message;
    QByteArray m_utf8;
};

} // namespace orvane::hls
