#pragma once
#include "app/handlers.h"

namespace qv::app {

// "/crystals/": the list of crystals, switched on and off while the wallet runs.
class CrystalsHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

}  // namespace qv::app
