#pragma once
// The home page, the JSON gateway, and the placeholder pages.
#include "modules/basehandlers.h"

namespace qv::app {

// "/": the latest transactions, the news, and what crystals add.
class HomeHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
};

// "/json/<command text>": a page-state entry ("quarvel.<name>"), a setting
// ("settings.<name>"), or the wallet server's reply to a command.
class JsonHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
};

// Pages that are not there yet ("/address/", "/search/").
class WipHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void get(const std::vector<std::string>& args) override;
};

}  // namespace qv::app
