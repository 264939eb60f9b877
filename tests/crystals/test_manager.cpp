// The crystal manager: discovery, the state file, loading and unloading, routes, hooks.
#include <regex>

#include "common/errors.h"
#include "common/files.h"
#include "crystal_fixture.h"

using namespace qv;
using namespace qv::test;

namespace {

std::vector<std::string> names(const std::vector<AvailableCrystal>& crystals) {
    std::vector<std::string> out;
    for (const auto& c : crystals) out.push_back(c.name);
    return out;
}

std::vector<std::string> names(const std::vector<LoadedCrystal>& crystals) {
    std::vector<std::string> out;
    for (const auto& c : crystals) out.push_back(c.name);
    return out;
}

// Notes every call of action_init with what it was given.
const std::string kInitNotes = R"lua(
function action_init(...)
  local params = ...
  if select("#", ...) == 0 then note(quarvel.crystal, "init", "none")
  elseif params == nil then note(quarvel.crystal, "init", "nil")
  else note(quarvel.crystal, "init", type(params.manager)) end
end
)lua";

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(CrystalTest, DiscoveryOrdersByFolderNameAndSkipsWhatIsNoCrystal) {
    add("9_b", "", R"({"icon": "star", "version": "2"})");
    add("10_a", "");
    dir.write("crystals/30_nomain/about.json", "{}");
    dir.write("crystals/40_file.lua", "x = 1");
    auto m = manager();
    EXPECT_EQ(names(m->available_crystals()), (Strings{"10_a", "9_b"}));
    EXPECT_TRUE(logged("Available crystals: 10_a, 9_b"));
    const auto& a = m->available_crystals()[0];
    EXPECT_EQ(a.info, crystals() / "10_a" / "main.lua");
    EXPECT_EQ(a.about, (Json{{"author", "N/A"}, {"description", "N/A"}, {"email", "N/A"},
                             {"version", "N/A"}, {"date", "N/A"}, {"url", "N/A"}}));
    // a description is taken whole, without defaults
    EXPECT_EQ(m->available_crystals()[1].about, (Json{{"icon", "star"}, {"version", "2"}}));

    // a rescan sees a new folder; the crystals found at construction stay as they were
    add("20_new", "");
    EXPECT_EQ(names(m->get_available_crystals()), (Strings{"10_a", "20_new", "9_b"}));
    EXPECT_EQ(m->available_crystals().size(), 2u);
    EXPECT_THROW(m->load_crystal("20_new"), ValueError);
    EXPECT_TRUE(logged("error Cannot locate crystal '20_new'"));
}

TEST_F(CrystalTest, ABrokenDescriptionOrAMissingFolderEndsTheScan) {
    {
        auto m = manager();
        EXPECT_TRUE(m->available_crystals().empty());
        EXPECT_TRUE(logged("info Can't list crystals from '" + crystals().string() + "'."));
        // nothing to load, route or call
        m->init();
        EXPECT_TRUE(m->get_handlers().empty());
        const Json map{{"k", 1}};
        EXPECT_EQ(m->execute_filter_hook("home", map), map);
    }
    add("10_a", "");
    add("20_b", "", "{broken");
    add("30_c", "");
    EXPECT_EQ(names(manager()->available_crystals()), (Strings{"10_a"}));
    add("20_b", "", "[1, 2]");  // not an object
    EXPECT_EQ(names(manager()->available_crystals()), (Strings{"10_a"}));
}

TEST_F(CrystalTest, TheStateFileHoldsEveryCrystalAndUnusableFilesCountAsEmpty) {
    add("10_a", "");
    add("20_b", "");
    auto m = manager();
    EXPECT_EQ(m->get_active(), Json::object());
    for (const char* text : {"{broken", "[true]", "\"x\""}) {
        dir.write("crystals.json", text);
        EXPECT_EQ(m->get_active(), Json::object()) << text;
    }
    EXPECT_EQ(m->load_crystals(Json{{"20_b", true}}), (Strings{"20_b"}));
    EXPECT_EQ(read_file(state_file()), R"({"10_a": false, "20_b": true})");
    EXPECT_EQ(m->get_active(), (Json{{"10_a", false}, {"20_b", true}}));

    // keys of crystals that are gone and values that are not true are ignored at start
    dir.write("crystals.json", R"({"gone": true, "10_a": 1, "20_b": true})");
    auto again = manager(true);
    EXPECT_EQ(names(again->get_loaded_crystals()), (Strings{"20_b"}));
    EXPECT_EQ(read_file(state_file()), R"({"gone": true, "10_a": 1, "20_b": true})") << "start writes nothing";
}

TEST_F(CrystalTest, InitRunsTwiceAtStartAndOnceWhenSwitchedOn) {
    add("10_a", kInitNotes);
    add("9_b", kInitNotes);
    add("30_c", kInitNotes);
    dir.write("crystals.json", R"({"10_a": true, "9_b": true, "30_c": false})");
    auto m = manager(true);
    m->execute_action_hook("init");  // as the application does after joining the routes
    EXPECT_EQ(events(), (Json{"10_a init userdata", "9_b init userdata", "10_a init nil", "9_b init nil"}));

    shared.erase("events");
    EXPECT_EQ(m->load_crystals(Json{{"30_c", true}, {"10_a", true}}), (Strings{"30_c"}));
    EXPECT_EQ(events(), (Json{"30_c init none"}));
    // activation order after start-up order
    EXPECT_EQ(names(m->get_loaded_crystals()), (Strings{"10_a", "9_b", "30_c"}));
}

TEST_F(CrystalTest, LoadingAndUnloading) {
    add("10_a", "note('ran')\nfunction action_ping() note('ping a') end");
    add("20_broken", "this is not lua");
    add("30_fails", "error('no thanks')");
    auto m = manager();

    m->load_crystal("10_a");
    EXPECT_TRUE(logged("info Crystal '10_a' loaded"));
    m->load_crystal("10_a");
    EXPECT_TRUE(logged("warning Crystal '10_a' already loaded"));
    EXPECT_EQ(events(), (Json{"ran"}));

    m->load_crystal("20_broken");
    m->load_crystal("30_fails");
    EXPECT_TRUE(logged("warning Crystal '20_broken' could not be loaded: 20_broken/main.lua:"));
    EXPECT_TRUE(logged("warning Crystal '30_fails' could not be loaded: 30_fails/main.lua:9: no thanks"));
    EXPECT_EQ(names(m->get_loaded_crystals()), (Strings{"10_a"}));

    // the copy is a copy
    auto copy = m->get_loaded_crystals();
    copy.clear();
    EXPECT_EQ(m->get_loaded_crystals().size(), 1u);

    // off: no more hooks, false in the file; on again: the module runs anew
    EXPECT_TRUE(m->load_crystals(Json{{"10_a", false}}).empty());
    EXPECT_TRUE(logged("info Crystal '10_a' unloaded"));
    m->execute_action_hook("ping");
    EXPECT_EQ(read_file(state_file()), R"({"10_a": false, "20_broken": false, "30_fails": false})");
    EXPECT_EQ(m->load_crystals(Json{{"10_a", true}, {"30_fails", true}}), (Strings{"10_a"}));
    m->execute_action_hook("ping");
    EXPECT_EQ(events(), (Json{"ran", "ran", "ping a"}));

    m->unload_crystal("nothing here");
    m->unload_crystal();
    EXPECT_TRUE(m->get_loaded_crystals().empty());

    // an unknown name fails the whole request before the file is written
    EXPECT_THROW(m->load_crystals(Json{{"10_a", true}, {"99_x", true}}), ValueError);
    EXPECT_EQ(read_file(state_file()), R"({"10_a": true, "20_broken": false, "30_fails": false})");
}

TEST_F(CrystalTest, RoutesOfTheHandlerClasses) {
    add("20_my_tool", "MyHandler = { static = true }");
    add("30_Plain", "PlainHandler = {}");
    add("40_hooks", "function action_x() end");
    add("50_a.b", "_G['A.bHandler'] = {}");
    add("nounderscore", "NounderscoreHandler = {}");
    auto m = manager();
    m->load_crystals(Json{{"20_my_tool", true}, {"30_Plain", true}, {"40_hooks", true}, {"50_a.b", true},
                          {"nounderscore", true}});

    const auto routes = m->get_handlers();
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].pattern, "/crystal/my/static/(.*)");
    EXPECT_EQ(routes[0].folder, crystals() / "20_my_tool" / "static");
    EXPECT_FALSE(routes[0].handler);
    EXPECT_EQ(routes[0].handler_name, "staticfile");
    EXPECT_EQ(routes[1].pattern, "/crystal/my/(.*)");
    EXPECT_TRUE(routes[1].handler);
    EXPECT_EQ(routes[1].handler_name, "my");
    EXPECT_EQ(routes[2].pattern, "/crystal/Plain/(.*)");
    EXPECT_EQ(routes[2].handler_name, "plain");
    // the short name is a text in the pattern, not a regular expression
    const std::regex dotted(routes[3].pattern);
    EXPECT_TRUE(std::regex_match("/crystal/a.b/x", dotted));
    EXPECT_FALSE(std::regex_match("/crystal/aXb/x", dotted));
    EXPECT_TRUE(logged("warning Crystal 'nounderscore' exception 'the name 'nounderscore' has no underscore' on "
                       "get_handlers"));

    // at run time the same routes, the static one included
    const auto one = m->get_handler("20_my_tool");
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].pattern, "/crystal/my/static/(.*)");
    EXPECT_EQ(one[1].pattern, "/crystal/my/(.*)");
    EXPECT_TRUE(m->get_handler("40_hooks").empty());
    EXPECT_TRUE(m->get_handler("not_loaded").empty());
}

TEST(CrystalNames, ShortNamesAndHandlerClasses) {
    EXPECT_EQ(crystal_short_name("10_abc"), "abc");
    EXPECT_EQ(crystal_short_name("10_abc_def"), "abc");
    EXPECT_THROW(crystal_short_name("10abc"), ValueError);
    EXPECT_THROW(crystal_short_name("10_"), ValueError);
    EXPECT_EQ(crystal_handler_class("myCrystal"), "MycrystalHandler");
    EXPECT_EQ(crystal_handler_class("my"), "MyHandler");
}

TEST_F(CrystalTest, ActionHooksRunInOrderAndFirstOnlyStopsAtTheFirstSuccess) {
    add("10_a", "function action_go(p) error('a fails') end");
    add("20_b", "function action_go(p) note('b', p.n) end");
    add("30_c", "function action_go(p) note('c', p.n) end");
    add("40_d", "");
    auto m = manager();
    m->load_crystals(Json{{"10_a", true}, {"20_b", true}, {"30_c", true}, {"40_d", true}});
    m->execute_action_hook("go", Json{{"n", 1}});
    m->execute_action_hook("go", Json{{"n", 2}}, true);
    EXPECT_EQ(events(), (Json{"b 1", "c 1", "b 2"}));
    EXPECT_TRUE(logged("warning Crystal '10_a' exception '10_a/main.lua:9: a fails' on action 'go'"));
}

TEST_F(CrystalTest, FilterHooksPassTheMapOnAndCheckItsKeys) {
    add("10_a", R"lua(
function filter_t(map) map.text = map.text .. "a" return map end
function filter_drop(map) note("a got", map.keep) return { keep = map.keep .. "a" } end
)lua");
    add("20_b", R"lua(
function filter_t(map) map.text = map.text .. "b" return map end
function filter_drop(map) note("b got", map.keep, map.other) map.keep = map.keep .. "b" return map end
function filter_err(map) error("b fails") end
)lua");
    add("30_c", R"lua(
function filter_t(map) map.text = map.text .. "c" return map end
function filter_err(map) map.seen = true return map end
)lua");
    auto m = manager();
    m->load_crystals(Json{{"10_a", true}, {"20_b", true}, {"30_c", true}});

    EXPECT_EQ(m->execute_filter_hook("t", Json{{"text", ""}}), (Json{{"text", "abc"}}));
    EXPECT_EQ(m->execute_filter_hook("t", Json{{"text", ""}}, true), (Json{{"text", "a"}}));

    // 10_a drops "other": reported, and 20_b gets the map as it was returned
    const Json dropped = m->execute_filter_hook("drop", Json{{"keep", "k"}, {"other", 1}});
    EXPECT_EQ(dropped, (Json{{"keep", "kab"}}));
    EXPECT_EQ(events(), (Json{"a got k", "b got ka nil"}));
    EXPECT_TRUE(logged("error Function 'filter_drop' in crystal '10_a' is missing 'other' in the dict it returns"));
    EXPECT_TRUE(logged("warning Crystal '10_a' exception 'missing key 'other'' on filter 'drop'"));
    // ... and does not count for first_only
    EXPECT_EQ(m->execute_filter_hook("drop", Json{{"keep", "k"}, {"other", 1}}, true), (Json{{"keep", "kab"}}));

    // a failing filter leaves the map as it was; the failure's place goes to standard output
    testing::internal::CaptureStdout();
    EXPECT_EQ(m->execute_filter_hook("err", Json{{"x", 1}}), (Json{{"seen", true}, {"x", 1}}));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Filter 'filter_err' of crystal '20_b' failed: 20_b/main.lua:12: b fails"), std::string::npos)
        << out;

    // parameters that are not a map come back as they are
    EXPECT_EQ(m->execute_filter_hook("t", Json::array({1})), Json::array({1}));
    EXPECT_TRUE(logged("warning Exception 'the parameters are not a map' on filter 't'"));
}
