// Crystal pages through the application (no sockets): the two-root template loader, the
// crystals' routes and handlers, the crystals page and the home filter.
#include "app/application.h"
#include "client/multiwallet.h"
#include "common/files.h"
#include "crystal_fixture.h"
#include "modules/crystals_handler.h"
#include "web/http.h"

using namespace qv;
using namespace qv::app;
using namespace qv::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(CrystalLoaderTest, ThemeNamesComeFromTheThemeAndOthersFromTheCrystal) {
    TempDir dir;
    dir.write("crystal/base.html", "CRYSTAL BASE");
    dir.write("crystal/page.html", R"({% extends "base.html" %}{% block b %}page{% endblock %})");
    dir.write("crystal/sub/x.html", R"({% include "y.html" %})");
    dir.write("crystal/sub/y.html", "Y");
    dir.write("crystal/part.html", "PART");
    dir.write("theme/base.html", "THEME[{% block b %}{% endblock %}]");
    dir.write("theme/message.html", R"(MESSAGE {% include "part.html" %})");
    CrystalLoader loader(dir.path / "crystal", dir.path / "theme");

    const web::Context none;
    EXPECT_EQ(loader.load("page.html")->render(none), "THEME[page]");
    EXPECT_EQ(loader.load("sub/x.html")->render(none), "Y");
    // a name that a theme template includes is the crystal's
    EXPECT_EQ(loader.load("message.html")->render(none), "MESSAGE PART");
    EXPECT_EQ(loader.load("base.html")->file(), dir.path / "theme" / "base.html");
    EXPECT_EQ(loader.load("base.html"), loader.load("base.html")) << "compiled once";
    EXPECT_THROW(loader.load("../theme/base.html"), web::TemplateNotFound);
}

class CrystalPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory_symlink(fs::path(QV_SOURCE_DIR) / "themes", dir.path / "themes");
        dir.write("news.json", "[\"news\"]");
        fs::create_directories(dir.path / "private");
        QuarvelMultiWallet wallet(dir.path / "private" / "wallet.json");
        wallet.import_ecdsa_pk("0000000000000000000000000000000000000000000000000000000000000001", "test");
        address = wallet.addresses()[0]["address"];

        // a page crystal with its own templates and files, and a home filter
        dir.write("crystals/10_page/main.lua", R"lua(
PageHandler = { static = true, template_path = "templates" }
function PageHandler:get(path)
  if path == "msg" then return self:message("Title", "Body") end
  if path == "api" then return self:write(quarvel.json_encode(API(self))) end
  if path == "queries" then return self:write(QUERIES()) end
  if path == "info" then
    return self:write(quarvel.json_encode({ uri = self:uri(), method = self:method(), ro = self:ro_mode(),
      text = self:tr("Send"), address = self:vars().address, part = self:render_string("inc/part.html", { word = "w" }),
      missing = self:argument("nothing", "fallback"), given = self:argument("q") }))
  end
  self:render("page.html", { word = path })
end
function PageHandler:post(path) self:write("posted " .. self:argument("x", "none")) end
-- what the request object and the library refuse, and what they give
API = function(self)
  local function failure(f, ...) return select(2, pcall(f, ...)) end
  self:set_header("X-Crystal", "yes")
  self:set_status(202)
  self:set_var("mine", { 1 })
  return {
    agent = self:header("User-Agent", "none"), missing = self:header("X-Nothing", "none"),
    cookie = failure(self.header, self, "Cookie"),
    csp = failure(self.set_header, self, "Content-Security-Policy", "script-src *"),
    split = failure(self.set_header, self, "X-A", "a\r\nSet-Cookie: x=1"),
    redirect_status = failure(self.set_status, self, 302),
    wallet_var = failure(self.set_var, self, "address", "someone else"),
    mine = self:vars().mine,
    away = failure(self.redirect, self, "//elsewhere.example/"),
    xsrf = self:xsrf_form_html(), token = self:xsrf_token(),
    addresses = quarvel.addresses(),
    submit = failure(quarvel.command, "mpinsert", { "x" }),
    offline = failure(quarvel.command, "statusjson"),
  }
end
QUERIES = function()
  for i = 1, 1000 do
    local ok, err = pcall(quarvel.balance)
    if not ok then return i .. " " .. err end
  end
  return "no limit"
end
function action_init(params)
  local events = quarvel.shared_get("events") or {}
  events[#events + 1] = params and (params.manager and "manager" or "map") or "nil"
  quarvel.shared_set("events", events)
end
function filter_home(map)
  map.extra.footer = map.extra.footer .. "footer-from-page"
  map.content = map.content .. "<p id='page-content'>" .. quarvel.escape(_("Send")) .. "</p>"
  STORED = map.request_handler
  return map
end
function action_later()
  local ok, err = pcall(function() return STORED:uri() end)
  quarvel.shared_set("later", err)
end
)lua");
        dir.write("crystals/10_page/templates/page.html",
                  R"({% extends "base.html" %}{% block content %}<p id="word">{{ word }}</p>)"
                  R"({% include "inc/part.html" %}{% endblock %})");
        dir.write("crystals/10_page/templates/page_ro.html", "read only page");
        dir.write("crystals/10_page/templates/inc/part.html", "<p id=\"part\">{{ word }} part</p>");
        dir.write("crystals/10_page/templates/base.html", "WRONG BASE");
        dir.write("crystals/10_page/static/file.txt", "static text");
        // renders the theme's placeholder page: it names no template folder
        dir.write("crystals/20_theme/main.lua",
                  "ThemeHandler = {}\nfunction ThemeHandler:get(path) self:render('wip.html') end");
        // off at start
        dir.write("crystals/30_late/main.lua",
                  "LateHandler = { static = true }\nfunction LateHandler:get(path) self:write('late ' .. path) end");
        dir.write("crystals/30_late/static/late.css", "p {}");
        dir.write("private/crystals.json", R"({"10_page": true, "20_theme": true, "30_late": false})");
    }

    std::unique_ptr<Application> make_app(bool romode = false) {
        Options options;
        options.port = 18888;
        options.server = "127.0.0.1:1";  // nobody listens: the pages run offline
        options.romode = romode;
        return std::make_unique<Application>(options, dir.path, dir.path / "private");
    }

    httplib::Response send(Application& app, const std::string& method, const std::string& target,
                           const std::string& body = "") {
        httplib::Request req;
        req.method = method;
        req.target = target;
        req.path = web::url_decode(target.substr(0, target.find('?')), false);
        req.headers.emplace("Host", "127.0.0.1:18888");
        req.headers.emplace("Cookie", app.session_cookie_name() + "=" + app.session_value() + "; address=" + address +
                                          "; _xsrf=" + kXsrf);
        if (method == "POST") {
            req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
            req.body = "_xsrf=" + kXsrf + (body.empty() ? "" : "&" + body);
        }
        httplib::Response res;
        app.handle(req, res);
        return res;
    }

    std::string state_file() const { return read_file(dir.path / "private" / "crystals.json"); }

    const std::string kXsrf = std::string(64, 'a');
    TempDir dir;
    std::string address;
};

TEST_F(CrystalPagesTest, CrystalPagesRenderInTheThemesFrame) {
    auto app = make_app();
    EXPECT_EQ(app->quarvel_crystals()["events"], (Json{"manager", "nil"})) << "init twice at start";

    const auto page = send(*app, "GET", "/crystal/page/hello");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(contains(page.body, "<p id=\"word\">hello</p>"));
    EXPECT_TRUE(contains(page.body, "<p id=\"part\">hello part</p>"));
    EXPECT_TRUE(contains(page.body, "qv-navbar")) << "the theme's frame";
    EXPECT_FALSE(contains(page.body, "WRONG BASE"));
    EXPECT_TRUE(contains(page.body, "href=\"/crystal/page/\"")) << "the menu lists the active crystals";
    EXPECT_EQ(app->quarvel_vars()["crystals"], (Json{"page", "theme"}));
    EXPECT_EQ(app->quarvel_vars()["crystals_icons"], (Json{false, false}));

    EXPECT_TRUE(contains(send(*app, "GET", "/crystal/page/msg").body, "qv-message")) << "the theme's message page";
    EXPECT_EQ(Json::parse(send(*app, "GET", "/crystal/page/info?q=%C3%BC").body),
              (Json{{"address", address}, {"given", "\u00fc"}, {"method", "GET"}, {"missing", "fallback"},
                    {"part", "<p id=\"part\">w part</p>"}, {"ro", false}, {"text", "Send"},
                    {"uri", "/crystal/page/info?q=%C3%BC"}}));
    EXPECT_TRUE(contains(send(*app, "GET", "/crystal/theme/").body, "Work in progress")) << "no template folder";
    EXPECT_EQ(send(*app, "POST", "/crystal/page/", "x=1").body, "posted 1");
    EXPECT_EQ(send(*app, "POST", "/crystal/theme/").status, 405);

    const auto file = send(*app, "GET", "/crystal/page/static/file.txt");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "static text");
    EXPECT_EQ(send(*app, "GET", "/crystal/page/static/../main.lua").status, 404);

    // one loader per template folder, made once
    const fs::path templates = dir.path / "crystals" / "10_page" / "templates";
    EXPECT_NE(dynamic_cast<CrystalLoader*>(app->loader_for(templates).get()), nullptr);
    EXPECT_EQ(app->loader_for(templates), app->loader_for(templates));
    EXPECT_NE(app->loader_for(templates), app->loader_for(app->template_path()));
}

TEST_F(CrystalPagesTest, TheRequestObjectGivesAPageWhatItNeedsAndNoMore) {
    auto app = make_app();
    httplib::Response res = send(*app, "GET", "/crystal/page/api");
    ASSERT_EQ(res.status, 202) << res.body;
    EXPECT_EQ(res.get_header_value("X-Crystal"), "yes");
    EXPECT_EQ(res.get_header_value("Content-Security-Policy").find("script-src *"), std::string::npos);
    const Json api = Json::parse(res.body);
    EXPECT_EQ(api["agent"], "none");
    EXPECT_EQ(api["missing"], "none");
    EXPECT_EQ(api["cookie"], "the header 'cookie' is not for crystals") << "the session stays out of reach";
    EXPECT_EQ(api["csp"], "the header 'content-security-policy' is the wallet's");
    EXPECT_EQ(api["split"], "a header value is one line");
    EXPECT_EQ(api["redirect_status"], "a crystal's status is 200 to 299 or 400 to 599 (redirect for the others)");
    EXPECT_EQ(api["wallet_var"], "the page state's 'address' is the wallet's");
    EXPECT_EQ(api["mine"], Json::array({1}));
    EXPECT_EQ(app->quarvel_vars()["address"], address);
    EXPECT_EQ(api["away"], "a crystal redirects only to pages of the wallet");
    EXPECT_EQ(api["token"], kXsrf);
    EXPECT_TRUE(contains(api["xsrf"].get<std::string>(), "name=\"_xsrf\" value=\"" + kXsrf + "\""));
    // addresses with labels and kinds: never a key
    EXPECT_EQ(api["addresses"], (Json::array({Json{{"address", address}, {"label", "test"}, {"type", "ECDSA"}}})));
    EXPECT_EQ(api["submit"], "the command 'mpinsert' is not one that crystals may send");
    EXPECT_TRUE(contains(api["offline"].get<std::string>(), "No wallet server available")) << api["offline"];

    // questions to the wallet server are counted per call into the crystal
    EXPECT_EQ(send(*app, "GET", "/crystal/page/queries").body, "51 the crystal asked the wallet server too often");
    EXPECT_EQ(send(*app, "GET", "/crystal/page/queries").body, "51 the crystal asked the wallet server too often")
        << "each call has its own share";
}

TEST_F(CrystalPagesTest, ReadOnlyModePrefersTheReadOnlyTemplate) {
    auto app = make_app(true);
    EXPECT_EQ(send(*app, "GET", "/crystal/page/x").body, "read only page");
}

TEST_F(CrystalPagesTest, TheHomeFilterAddsToTheHomePage) {
    auto app = make_app();
    const auto home = send(*app, "GET", "/");
    ASSERT_EQ(home.status, 200) << home.body;
    EXPECT_TRUE(contains(home.body, "footer-from-page"));
    EXPECT_TRUE(contains(home.body, "<p id='page-content'>Send</p>"));
    EXPECT_EQ(app->quarvel_vars()["extra"]["footer"], "footer-from-page");

    // the request object that a crystal kept is dead once its request has ended
    app->crystals_manager().execute_action_hook("later");
    EXPECT_EQ(app->quarvel_crystals()["later"], "the request of this object has ended");
}

TEST_F(CrystalPagesTest, TheCrystalsPageSwitchesCrystals) {
    auto app = make_app();
    const auto list = send(*app, "GET", "/crystals/list");
    ASSERT_EQ(list.status, 200) << list.body;
    for (const char* id : {"qv-crystal-page", "qv-crystal-theme", "qv-crystal-late"})
        EXPECT_TRUE(contains(list.body, id)) << id;
    EXPECT_TRUE(contains(list.body, "name=\"active_10_page\" id=\"active_10_page\" checked"));
    EXPECT_EQ(send(*app, "GET", "/crystals/").status, 200);
    EXPECT_EQ(send(*app, "GET", "/crystals/other").status, 404);
    EXPECT_EQ(send(*app, "GET", "/crystal/late/").status, 404);

    // page stays on, theme goes off, late comes on with its route at once
    auto posted = send(*app, "POST", "/crystals/list", "active_10_page=on&active_30_late=on&active_20_theme=");
    ASSERT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(state_file(), R"({"10_page": true, "20_theme": false, "30_late": true})");
    EXPECT_EQ(send(*app, "GET", "/crystal/late/x").body, "late x");
    EXPECT_EQ(send(*app, "GET", "/crystal/late/static/late.css").body, "p {}") << "its files at once too";
    EXPECT_EQ(app->quarvel_vars()["crystals"], (Json{"page", "late"}));

    // nothing ticked: every crystal off; their pages stay until the restart
    posted = send(*app, "POST", "/crystals/list");
    ASSERT_EQ(posted.status, 200);
    EXPECT_EQ(state_file(), R"({"10_page": false, "20_theme": false, "30_late": false})");
    EXPECT_TRUE(app->crystals_manager().get_loaded_crystals().empty());
    EXPECT_EQ(send(*app, "GET", "/crystal/late/y").body, "late y");

    // a crystal added while the wallet runs is listed but cannot be switched on: nothing changes
    dir.write("crystals/40_new/main.lua", "");
    EXPECT_TRUE(contains(send(*app, "GET", "/crystals/list").body, "qv-crystal-new"));
    posted = send(*app, "POST", "/crystals/list", "active_10_page=on&active_40_new=on");
    EXPECT_TRUE(contains(posted.body, "Cannot locate crystal &#39;40_new&#39;")) << posted.body;
    EXPECT_EQ(state_file(), R"({"10_page": false, "20_theme": false, "30_late": false})");
    EXPECT_TRUE(app->crystals_manager().get_loaded_crystals().empty());

    // switching on again keeps the one route it has
    send(*app, "POST", "/crystals/list", "active_30_late=on");
    EXPECT_EQ(app->crystal_route_names().count("late"), 1u);
}
