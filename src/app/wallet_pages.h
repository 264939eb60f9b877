#pragma once
#include "app/handlers.h"

namespace qv::app {

// "/wallet/": addresses, key files, imports, new addresses, labels and protection.
class WalletHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

}  // namespace qv::app
