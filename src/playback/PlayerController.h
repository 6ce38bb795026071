#pragma once

#include <QObject>

namespace orvane {

// The one player: what plays, its watermark data and its error line.
class PlayerController : public QObject
{
    Q_OBJECT
public:
    explicit PlayerController(QObject *parent = nullptr);
};

} // namespace orvane
