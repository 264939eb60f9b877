#pragma once
// "/crystals/": the crystals found in the crystals folder, switched on and off while the
// wallet runs. The one operation, `list`, shows them (GET) or applies the posted form:
// one field "active_<full name>", not empty for each crystal to switch on.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/basehandlers.h"

namespace qv::app {

class CrystalsHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;

    void get(const std::vector<std::string>& args) override;
    void post(const std::vector<std::string>& args) override;

private:
    void list(bool posted);
    // Short name to {active, fullname, about} for every crystal of a fresh scan.
    nlohmann::ordered_json crystals_map();
    // Switches the crystals as the form asks; false (and the message page shown) when it
    // names a crystal that cannot be switched on before a restart.
    bool apply_form(const nlohmann::ordered_json& crystals);
};

}  // namespace qv::app
