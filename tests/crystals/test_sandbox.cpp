// The crystals' Lua sandbox: what crystal code can reach, how values cross, the limits,
// and the manager object that crystals use to fire hooks of their own.
#include "client/util.h"
#include "common/json.h"
#include "crystal_fixture.h"
#include "modules/helpers.h"
#include "web/template.h"

using namespace qv;
using namespace qv::test;

namespace {

const std::string kAddress = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed";

// One crystal whose filter "probe" runs CASES[map.case] and gives its result back.
const std::string kProbe = R"lua(
CASES = {
  sandbox = function()
    return { io = io == nil, os_execute = os.execute == nil, os_getenv = os.getenv == nil,
             package = package == nil, debug = debug == nil, load = load == nil,
             loadfile = loadfile == nil, dofile = dofile == nil, collectgarbage = collectgarbage == nil,
             clock = type(os.time()) == "number", strings = ("ab"):rep(2) == "abab" }
  end,
  numbers = function() return { 3, 3.5, 2^53, -1 } end,
  tables = function()
    return { list = { 1, 2 }, map = { a = 1 }, mixed = { 1, 2, x = 3 }, sparse = { [1] = 1, [3] = 3 },
             empty = {}, null = { quarvel.null, 1 }, nested = { {} } }
  end,
  echo = function(map) return map.input end,
  util = function()
    return { fee = quarvel.fee_for_tx("hello", ""), supply = quarvel.height_to_supply(1000),
             valid = quarvel.valid_address("nope"),
             url = quarvel.read_url(quarvel.create_qvl_url(ADDRESS, "1.5", "op", "data")),
             compact = quarvel.create_qvl_url(ADDRESS, "2", "", "", false),
             escaped = quarvel.escape("<a&b>"), json = quarvel.json_encode({ a = { 1, 2 } }),
             decoded = quarvel.json_decode('{"x": [true, null]}'), translated = _("Send"),
             colors = quarvel.graph_colors(), lists = { quarvel.list(), quarvel.list({ 1 }), {} } }
  end,
  errors = function()
    local ok1, e1 = pcall(quarvel.balance)
    local ok2, e2 = pcall(quarvel.escape)
    local ok3 = pcall(quarvel.json_decode, "{")
    local ok4, e4 = pcall(quarvel.latest_transactions, 1000)
    local ok5, e5 = pcall(quarvel.command, "mpinsert", { "x" })
    local ok6, e6 = pcall(quarvel.log, "loud", "x")
    return { e1, e2, ok3, e4, e5, e6 }
  end,
  require = function()
    local u = require("util")
    local ok, err = pcall(require, "../secret")
    local ok2, err2 = pcall(require, "missing")
    return { u.x, u == require("util"), require("sub.mod"), err, err2 }
  end,
  files = function()
    local function failure(...) return select(2, pcall(quarvel.read_file, ...)) end
    return { quarvel.read_file("sub/mod.lua"), failure("../secret.lua"), failure("/etc/passwd"),
             failure("sub/../../secret.lua"), failure("nothing.txt"), failure("sub") }
  end,
  shared = function()
    quarvel.shared_set("k", { 1, { a = "b" } })
    return quarvel.shared_get("k")
  end,
}
function filter_probe(map)
  map.result = CASES[map.case](map)
  return map
end
)lua";

}  // namespace

class SandboxTest : public CrystalTest {
protected:
    void SetUp() override {
        add("10_probe", "ADDRESS = '" + kAddress + "'\n" + kProbe);
        dir.write("crystals/10_probe/util.lua", "return { x = 1 }");
        dir.write("crystals/10_probe/sub/mod.lua", "return 'deep'");
        dir.write("secret.lua", "return 'outside'");
        m = manager();
        m->load_crystal("10_probe");
    }

    Json probe(const std::string& name, const Json& input = nullptr) {
        const Json out = m->execute_filter_hook("probe", Json{{"case", name}, {"input", input}});
        EXPECT_TRUE(out.contains("result")) << name << ": " << log();
        return out.value("result", Json());
    }

    std::unique_ptr<CrystalManager> m;
};

TEST_F(SandboxTest, CrystalCodeReachesNeitherFilesNorProgramsNorTheInterpreter) {
    const Json reached = probe("sandbox");
    ASSERT_EQ(reached.size(), 11u);
    for (const auto& [key, value] : reached.items()) EXPECT_EQ(value, true) << key;
}

TEST_F(SandboxTest, ValuesCrossAsJson) {
    EXPECT_EQ(nlohmann::json(probe("numbers")), nlohmann::json::parse("[3, 3.5, 9007199254740992.0, -1]"));
    EXPECT_EQ(nlohmann::json(probe("tables")), nlohmann::json::parse(R"({
        "list": [1, 2], "map": {"a": 1}, "mixed": {"1": 1, "2": 2, "x": 3}, "sparse": {"1": 1, "3": 3},
        "empty": {}, "null": [null, 1], "nested": [{}]})"));
    // what the wallet hands over comes back the same, empty lists and nulls included
    const Json input = Json::parse(R"({"list": [], "map": {}, "nulls": [null, {"x": null}], "text": "\u00fc",
                                       "big": 12345678901234, "deep": [[[1]]]})");
    EXPECT_EQ(nlohmann::json(probe("echo", input)), nlohmann::json(input));
}

TEST_F(SandboxTest, TheQuarvelLibrary) {
    const Json out = probe("util");
    EXPECT_EQ(out["fee"], QuarvelUtil::fee_for_tx("hello", ""));
    EXPECT_EQ(out["supply"], QuarvelUtil::height_to_supply(1000));
    EXPECT_EQ(out["valid"], false);
    EXPECT_EQ(out["url"], (Json{{"amount", "1.5"}, {"openfield", "data"}, {"operation", "op"}, {"recipient", kAddress}}));
    EXPECT_EQ(out["compact"], QuarvelUtil::create_qvl_url(kAddress, "2", "", "", false));
    EXPECT_EQ(out["escaped"], web::escape("<a&b>"));
    EXPECT_EQ(out["json"], R"({"a": [1, 2]})");
    EXPECT_EQ(out["decoded"], Json::parse(R"({"x": [true, null]})"));
    EXPECT_EQ(out["translated"], "Send") << "without a request, texts stay as they are";
    Json colors = Json::array();
    for (const auto color : graph_colors_rgba()) colors.push_back(std::string(color));
    EXPECT_EQ(out["colors"], colors);
    EXPECT_EQ(nlohmann::json(out["lists"]), nlohmann::json::parse("[[], [1], {}]"))
        << "only a marked empty table is a list";
    EXPECT_EQ(probe("shared"), Json::parse(R"([1, {"a": "b"}])"));
    EXPECT_EQ(shared["k"], probe("shared"));

    EXPECT_EQ(probe("errors"), (Json{"the wallet's client is not available",
                                     "bad argument #1 to 'escape' (string expected, got no value)", false,
                                     "latest_transactions takes 1 to 100 transactions",
                                     "the command 'mpinsert' is not one that crystals may send",
                                     "log levels are debug, info, warning and error"}));
}

TEST_F(SandboxTest, ReadFileReadsOnlyTheCrystalsOwnFiles) {
    EXPECT_EQ(probe("files"), (Json{"return 'deep'", "the file '../secret.lua' is not in the crystal's folder",
                                    "the crystal has no file '/etc/passwd'",
                                    "the file 'sub/../../secret.lua' is not in the crystal's folder",
                                    "the crystal has no file 'nothing.txt'", "the crystal has no file 'sub'"}));
}

TEST_F(SandboxTest, RequireLoadsModulesOfTheCrystalsOwnFolderOnce) {
    EXPECT_EQ(probe("require"), (Json{1, true, "deep", "module '../secret' is not a module name of the crystal",
                                      "module 'missing' not found in the crystal"}));
}

TEST_F(CrystalTest, ValuesThatAreNotDataFailTheFilter) {
    add("10_bad", R"lua(
function filter_function(map) map.f = print return map end
function filter_cycle(map) local t = {} t.t = t map.t = t return map end
function filter_key(map) map[{}] = 1 return map end
)lua");
    auto m = manager();
    m->load_crystal("10_bad");
    const Json map{{"a", 1}};
    for (const char* hook : {"function", "cycle", "key"}) EXPECT_EQ(m->execute_filter_hook(hook, map), map) << hook;
    EXPECT_TRUE(logged("exception 'a function value cannot be passed on' on filter 'function'"));
    EXPECT_TRUE(logged("value nested too deeply, or a table that holds itself' on filter 'cycle'"));
    EXPECT_TRUE(logged("exception 'a table key is a table' on filter 'key'"));
}

TEST_F(CrystalTest, RunawayCodeIsStoppedAndTheCrystalGoesOn) {
    add("10_spin", R"lua(
function filter_spin(map) while true do end end
function filter_swallow(map) while true do pcall(function() while true do end end) end end
function filter_string(map) map.s = string.rep("x", 64 * 1024 * 1024) return map end
function filter_table(map) local t = {} for i = 1, 1e9 do t[i] = i end return map end
function filter_fine(map) map.fine = true return map end
-- coroutines made at load and in a call spend the same budget
LOOPING = coroutine.wrap(function() while true do end end)
function filter_coroutine(map) LOOPING() return map end
function filter_coroutines(map) while true do pcall(coroutine.wrap(function() while true do end end)) end end
)lua");
    add("20_stuck", "while true do end");
    dir.write("crystals/30_binary/main.lua", "\x1bLua");
    auto m = manager(false, CrystalLimits{.memory_bytes = std::size_t{8} << 20, .instructions = 5'000'000});
    m->load_crystals(Json{{"10_spin", true}, {"20_stuck", true}, {"30_binary", true}});
    EXPECT_TRUE(logged("Crystal '20_stuck' could not be loaded: 20_stuck/main.lua:9: the crystal ran too long"));
    EXPECT_TRUE(logged("Crystal '30_binary' could not be loaded"));
    ASSERT_EQ(m->get_loaded_crystals().size(), 1u);

    const Json map{{"a", 1}};
    for (const char* hook : {"spin", "swallow", "string", "table", "coroutine", "coroutines"}) {
        EXPECT_EQ(m->execute_filter_hook(hook, map), map) << hook;
        EXPECT_EQ(m->execute_filter_hook("fine", map), (Json{{"a", 1}, {"fine", true}})) << "after " << hook;
    }
    EXPECT_TRUE(logged("the crystal ran too long' on filter 'spin'"));
    EXPECT_TRUE(logged("the crystal ran too long' on filter 'swallow'"));
    EXPECT_TRUE(logged("the crystal ran too long' on filter 'coroutine'"));
    EXPECT_TRUE(logged("the crystal ran too long' on filter 'coroutines'"));
    EXPECT_TRUE(logged("exception 'not enough memory' on filter 'string'"));
    EXPECT_TRUE(logged("exception 'not enough memory' on filter 'table'"));
}

TEST_F(CrystalTest, PrintAndLogWriteToTheLog) {
    add("10_talk", "print('hello', 1, nil, {} ~= nil)\nquarvel.log('warning', 'careful')");
    manager()->load_crystal("10_talk");
    EXPECT_TRUE(logged("info Crystal '10_talk': hello\t1\tnil\ttrue"));
    EXPECT_TRUE(logged("warning Crystal '10_talk': careful"));
}

TEST_F(CrystalTest, CrystalsFireHooksOfTheirOwnThroughTheManager) {
    add("10_a", R"lua(
function action_init(params) if params then M = params.manager end end
function action_relay(params)
  M:execute_action_hook("ping", { n = params.n })
  note("loaded", table.concat(M:loaded_crystals(), ","), table.concat(M:available_crystals(), ","))
end
function filter_relay(map) return M:execute_filter_hook("up", map) end
function action_loop() M:execute_action_hook("loop") end
function action_misuse() note(pcall(M.loaded_crystals)) end
)lua");
    add("20_b", R"lua(
function action_ping(params) note("ping", params.n) end
function filter_up(map) map.v = map.v .. "B" return map end
)lua");
    dir.write("crystals.json", R"({"10_a": true, "20_b": true})");
    auto m = manager(true);

    m->execute_action_hook("relay", Json{{"n", 5}});
    EXPECT_EQ(events(), (Json{"ping 5", "loaded 10_a,20_b 10_a,20_b"}));
    EXPECT_EQ(m->execute_filter_hook("relay", Json{{"v", ""}}), (Json{{"v", "B"}}));

    // a hook that fires itself ends at the nesting limit instead of the stack's end
    m->execute_action_hook("loop");
    EXPECT_TRUE(logged("hooks nested too deeply"));

    shared.erase("events");
    m->execute_action_hook("misuse");
    EXPECT_EQ(events(), (Json{"false a manager method needs the manager object (call it with ':')"}));
}
