#pragma once
#include "app/handlers.h"

namespace qv::app {

// "/messages/": sign, encrypt and decrypt messages.
class MessagesHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

// "/tools/": key splitting and other tools.
class ToolsHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

// "/tokens/": the tokens list.
class TokensHandler : public WipHandler {
public:
    using WipHandler::WipHandler;
};

}  // namespace qv::app
