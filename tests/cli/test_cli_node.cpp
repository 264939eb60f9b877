// quarvel-cli node against a real quarvel-devnode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "devnode.h"

namespace {

using qv::test::run_cli;

// Any 56 lower-case hexadecimal characters form an RSA address.
const std::string kAddress = "4edadac9093d9326ee4b17f869b14f1a2534f96f9c5d7b48dc9acaed";

TEST(CliNode, SendsOneCommandAndPrintsTheReply) {
    // The node funds kAddress with 100, which the balance cases expect. The fault option keeps
    // mpgetfor from answering in time, so the last case runs past its 0.2-second timeout.
    qv::test::DevNode node({"--fund", kAddress + "=100", "--fault", "late:5@mpgetfor"});
    const std::string server = node.ipport();
    // Arguments that look like JSON are sent as JSON: a quoted "0" limit gives an empty list, and
    // the escape in an alias comes back unchanged. An unknown command still exits with 0 and
    // prints an error object.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // whole standard output, or its beginning when ending in "..."
        std::string err;  // beginning of standard error
    } cases[] = {
        {{"balanceget", kAddress}, 0,
         "[\"100.00000000\", \"100.00000000\", \"0E-8\", \"0E-8\", \"0E-8\", \"100.00000000\"]\n", ""},
        {{"globalbalanceget", "[\"" + kAddress + "\", \"" + kAddress + "\"]"}, 0, "[\"100.00000000\", ...", ""},
        {{"addlistlim", kAddress, "1"}, 0, "[[1, ...", ""},
        {{"addlistlim", kAddress, "\"0\""}, 0, "[]\n", ""},
        {{"aliascheck", "some alias"}, 0, "\"Alias free\"\n", ""},
        {{"aliasesget", "[\"\\u00e9\"]"}, 0, "[\"\\u00e9\"]\n", ""},
        {{"statusjson"}, 0, "{\"protocolversion\": ...", ""},
        {{"nosuchcommand"}, 0, "{\"error\": \"Unknown command 'nosuchcommand'\"}\n", ""},
        {{"--timeout", "0.2", "mpgetfor", kAddress}, 1, "", "No reply from " + server + " within 0.2 seconds"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"node", "--server", server};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_cli(args);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(run.status, c.status) << run.err;
        // rfind at position 0 can only match at the start, so this tests whether the output begins
        // with the expected text minus its three dots.
        if (c.out.ends_with("..."))
            EXPECT_EQ(run.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << run.out;
        else
            EXPECT_EQ(run.out, c.out);
        // An empty expected text matches any standard error, so those cases do not require
        // standard error to be empty.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
}

// A server without a port and a port where nothing listens both fail with status 1 and leave
// standard output empty.
TEST(CliNode, UnreachableOrMalformedServerFails) {
    for (const std::string server : {"127.0.0.1", "127.0.0.1:1"}) {
        const auto run = run_cli({"node", "--server", server, "statusjson"});
        EXPECT_EQ(run.status, 1) << server;
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(run.err.empty());
    }
    // Connecting to port 1 on loopback is refused, and the command prints only that reason.
    EXPECT_EQ(run_cli({"node", "--server", "127.0.0.1:1", "statusjson"}).err, "Connections: Connection refused\n");
}

}  // namespace
