#pragma once
#include "app/handlers.h"

namespace qv::app {

// "/transactions/": the list, send (with confirmation and PIN), the pop-up flow and receive.
class TransactionsHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

}  // namespace qv::app
