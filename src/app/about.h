#pragma once
// "/about/": the credits and help pages, the network page (known wallet servers, the
// current server and its status, the custom-server form), choosing a listed server,
// refreshing the server information, the language switch, and quitting the program.
#include <string>
#include <vector>

#include "modules/basehandlers.h"

namespace qv::app {

class AboutHandler : public BaseHandler {
public:
    using BaseHandler::BaseHandler;

    // GET: credits (the default), help, network, connect/<host:port>, refresh,
    // setlang/<code>, quit.
    void get(const std::vector<std::string>& args) override;
    // POST: only the network form (the default).
    void post(const std::vector<std::string>& args) override;

private:
    void show_network();
    void save_network_form();
    void connect(const std::vector<std::string>& pieces);
    void refresh();
    void setlang(const std::vector<std::string>& pieces);
    void quit();

    // The servers the network page lists; also hands them to the client while no
    // custom server is set.
    void refresh_server_list();
    // The notice of the network page.
    void set_network_message(const std::string& type, const std::string& title, const std::string& message);
    // A field of the posted form body (never the query), trimmed.
    std::string form_field(const std::string& name, const std::string& fallback) const;
};

}  // namespace qv::app
