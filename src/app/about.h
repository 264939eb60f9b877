#pragma once
#include "app/handlers.h"

namespace qv::app {

// "/about/": credits, help, the network page, the language switch and quit.
class AboutHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

}  // namespace qv::app
