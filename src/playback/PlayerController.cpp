#include "PlayerController.h"

namespace orvane {

PlayerController::PlayerController(QObject *parent)
    : QObject(parent)
{
}

} // namespace orvane
