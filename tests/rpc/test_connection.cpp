// The client side of the wire protocol against a scripted peer: framing, failures,
// reconnects and the command lock.
#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/rpcconnections.h"
#include "peer.h"

using qv::Connection;
using qv::ConnectionError;
using qv::test::Peer;
using Json = nlohmann::ordered_json;

// Every receive of the code under test passes through here, so that the sizes it asks
// for can be checked. Only the thread that sets `record_receives` is recorded.
namespace {
thread_local bool record_receives = false;
struct Receive {
    std::size_t asked;
    ssize_t got;
};
thread_local std::vector<Receive> receives;
}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    using Fn = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recv"));
    const ssize_t got = real(fd, buf, len, flags);
    if (record_receives && got >= 0) receives.push_back({len, got});
    return got;
}

namespace {

constexpr double kShort = 0.2;  // receive limit of the tests that wait for nothing

std::string frame_of(const std::string& body) {
    const std::string length = std::to_string(body.size());
    return std::string(10 - length.size(), '0') + length + body;
}

// A peer that reads `frames` request frames on each connection, keeps them, and answers
// with `reply` (raw bytes).
struct RecordingPeer {
    RecordingPeer(int frames, std::string reply)
        : peer([this, frames, reply](Peer::Conn& c) {
              for (int i = 0; i < frames; ++i) {
                  auto f = c.read_frame();
                  if (!f) return;
                  seen += *f;
              }
              c.write(reply);
              c.hold();
          }) {}
    std::string seen;
    Peer peer;
};

TEST(Frame, BodyIsOneLineAsciiJsonBehindTenDigitLength) {
    const struct {
        Json value;
        std::string framed;
    } cases[] = {
        {"statusjson", "0000000012\"statusjson\""},
        {"abc", "0000000005\"abc\""},
        {10, "000000000210"},
        {Json::array({"a", "b"}), "0000000010[\"a\", \"b\"]"},
        {"\xc3\xa9", "0000000008\"\\u00e9\""},
        {"\xf0\x9f\x98\x80", "0000000014\"\\ud83d\\ude00\""},
        {Json{{"k", Json::array({1, Json::array({2})})}}, "0000000015{\"k\": [1, [2]]}"},
        {Json::array(), "0000000002[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::frame(c.value), c.framed) << c.value.dump();
    EXPECT_EQ(qv::frame("abc", 12), "000000000005\"abc\"");
    EXPECT_THROW(qv::frame("too long for one digit", 1), qv::ValueError);
}

TEST(Command, SendsNameAndEachOptionAsOwnFrame) {
    const struct {
        std::string name;
        std::optional<Json> options;
        std::string wire;
    } cases[] = {
        {"statusjson", std::nullopt, "0000000012\"statusjson\""},
        {"statusjson", Json::array(), "0000000012\"statusjson\""},
        {"addlistlim", Json::array({"abc", 10}), "0000000012\"addlistlim\"0000000005\"abc\"000000000210"},
        {"aliasesget", Json::array({Json::array({"a", "b"})}), "0000000012\"aliasesget\"0000000010[\"a\", \"b\"]"},
        {"aliascheck", Json::array({"\xc3\xa9"}), "0000000012\"aliascheck\"0000000008\"\\u00e9\""},
    };
    for (const auto& c : cases) {
        const int frames = 1 + static_cast<int>(c.options ? c.options->size() : 0);
        RecordingPeer server(frames, "0000000002[]");
        Connection conn(server.peer.ipport());
        EXPECT_EQ(conn.command(c.name, c.options, 5), Json::array());
        EXPECT_EQ(server.seen, c.wire);
        EXPECT_TRUE(conn.connected());
    }
}

TEST(Command, RefusesOptionsThatAreNoListOrNoJsonTextWithoutSending) {
    RecordingPeer server(1, "0000000002[]");
    Connection conn(server.peer.ipport());
    EXPECT_THROW(conn.command("balanceget", Json("abc")), qv::ValueError);
    EXPECT_THROW(conn.command("balanceget", Json::array({"\xff"})), qv::ValueError);
    EXPECT_THROW(conn.command("statusjson", std::nullopt, -1), qv::ValueError);
    EXPECT_EQ(conn.command("statusjson", std::nullopt, 5), Json::array());
    EXPECT_EQ(server.seen, "0000000012\"statusjson\"");
}

TEST(Receive, LongBodyIsReadInReceivesOfAtMost2048Bytes) {
    const std::string body = "\"" + std::string(4998, 'x') + "\"";
    Peer peer([&](Peer::Conn& c) {
        c.write(frame_of(body));
        c.hold();
    });
    Connection conn(peer.ipport());
    receives.clear();
    record_receives = true;
    const Json value = conn._receive(10, 5);
    record_receives = false;
    EXPECT_EQ(value, std::string(4998, 'x'));

    // The header first, then for every receive the smaller of what is missing and 2048:
    // 2048, 2048 and 904 when the system hands over whole requests.
    ASSERT_FALSE(receives.empty());
    EXPECT_EQ(receives[0].asked, 10u);
    std::size_t missing = 5000;
    for (std::size_t i = 1; i < receives.size(); ++i) {
        EXPECT_EQ(receives[i].asked, std::min<std::size_t>(missing, 2048)) << "receive " << i;
        missing -= static_cast<std::size_t>(receives[i].got);
    }
    EXPECT_EQ(missing, 0u);
}

// One reply, sent in pieces (a pause after each), on every connection.
struct Scripted {
    std::string name;
    std::vector<std::string> pieces;
    bool close_after;
    std::optional<Json> value;  // else the failure text, as prefix
    std::string error_prefix;
};

TEST(Receive, RepliesAndFailuresOfOneFrame) {
    const Scripted cases[] = {
        {"empty list", {"0000000002[]"}, false, Json::array(), ""},
        {"header with blanks and sign", {" +00000002[]"}, false, Json::array(), ""},
        {"header split by the network", {"00000", "00002[]"}, false, Json::array(), ""},
        {"body split by the network", {"0000000006[1, ", "2]"}, false, Json::array({1, 2}), ""},
        {"utf-8 body", {"0000000004\"\xc3\xa9\""}, false, Json("\xc3\xa9"), ""},
        {"header 0", {"0000000000"}, false, std::nullopt, "Connections: "},
        {"closed before header", {}, true, std::nullopt, "Socket EOF"},
        {"closed during body", {"0000000010[1, "}, true, std::nullopt, "Connections: Socket EOF2"},
        {"closed during header", {"00000"}, true, std::nullopt, "Connections: Socket EOF2"},
        {"time limit during body", {"0000000010[1, "}, false, std::nullopt, "Connections: timed out"},
        {"body not JSON", {"0000000009{not json"}, false, std::nullopt, "Connections: "},
        {"body not UTF-8", {"0000000003\"\xff\""}, false, std::nullopt, "Connections: reply is not valid UTF-8"},
        {"header not a number", {"abcdefghij[]"}, false, std::nullopt, "Invalid frame header 'abcdefghij'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer([&](Peer::Conn& conn) {
            for (const auto& piece : c.pieces) {
                conn.write(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!c.close_after) conn.hold();
        });
        Connection conn(peer.ipport());
        if (c.value) {
            EXPECT_EQ(conn._receive(10, 2), *c.value);
            EXPECT_TRUE(conn.connected());
        } else {
            try {
                conn._receive(10, c.close_after ? 2 : kShort);
                ADD_FAILURE() << "no failure";
            } catch (const ConnectionError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
            }
            EXPECT_FALSE(conn.connected());
        }
    }
}

TEST(Command, NoHeaderInTimeGivesEmptyTextAndTheNextCommandReconnects) {
    Peer peer([](Peer::Conn& c) {
        if (!c.read_frame()) return;
        if (c.index > 0) c.write("0000000004\"ok\"");
        c.hold();
    });
    Connection conn(peer.ipport());
    EXPECT_EQ(conn.command("statusjson", std::nullopt, kShort), "");
    EXPECT_FALSE(conn.connected());
    EXPECT_EQ(peer.connections(), 1);  // a time-out is no failure: no retry
    EXPECT_EQ(conn.command("statusjson", std::nullopt, 5), "ok");
    EXPECT_EQ(peer.connections(), 2);
}

TEST(Command, RetriesOnceOnAFreshConnection) {
    // The first connection is closed at once; the second answers.
    Peer flaky([](Peer::Conn& c) {
        if (c.index == 0) return;
        if (c.read_frame()) c.write("0000000004\"ok\"");
        c.hold();
    });
    Connection conn(flaky.ipport());
    EXPECT_EQ(conn.command("statusjson", std::nullopt, 5), "ok");
    EXPECT_EQ(flaky.connections(), 2);

    // A server that closes every connection without a reply: two attempts, then
    // "Socket EOF". (It reads the request first: closing with unread data would reset the
    // connection instead.)
    Peer dead([](Peer::Conn& c) { c.read_frame(); });
    Connection doomed(dead.ipport());
    try {
        doomed.command("statusjson", std::nullopt, 5);
        ADD_FAILURE() << "no failure";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Socket EOF");
    }
    EXPECT_EQ(dead.connections(), 2);
    EXPECT_FALSE(doomed.connected());
}

TEST(Connection, AddressesAndRefusedConnects) {
    for (const std::string bad : {"127.0.0.1", "a:b:1", "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:70000"})
        EXPECT_THROW(Connection{bad}, qv::ValueError) << bad;

    int port = 0;
    {
        Peer gone([](Peer::Conn&) {});
        port = gone.port();
    }
    try {
        Connection conn("127.0.0.1", port);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "Connections: Connection refused");
    }
    EXPECT_THROW(Connection("no-such-host.invalid:5658"), ConnectionError);
}

TEST(Connection, LtimeoutIsProcessWideAndPositive) {
    const double before = qv::ltimeout();
    EXPECT_THROW(qv::set_ltimeout(0), qv::ValueError);
    EXPECT_THROW(qv::set_ltimeout(-1), qv::ValueError);
    qv::set_ltimeout(3);
    EXPECT_EQ(qv::ltimeout(), 3);
    qv::set_ltimeout(before);
}

// Two threads share one connection; an echo of each command's option must come back to
// the thread that sent it, so frames of different commands never interleave.
TEST(Command, CommandsOfSharedConnectionNeverInterleave) {
    Peer echo([](Peer::Conn& c) {
        while (c.read_frame()) {
            auto option = c.read_frame();
            if (!option) return;
            c.write(*option);
        }
    });
    Connection conn(echo.ipport());
    const auto worker = [&conn](int id, int& mismatches) {
        for (int i = 0; i < 200; ++i) {
            const Json value = Json::array({id, i});
            if (conn.command("echo", Json::array({value}), 5) != value) ++mismatches;
        }
    };
    int bad_a = 0, bad_b = 0;
    std::thread a(worker, 1, std::ref(bad_a));
    std::thread b(worker, 2, std::ref(bad_b));
    a.join();
    b.join();
    EXPECT_EQ(bad_a + bad_b, 0);
    EXPECT_EQ(echo.connections(), 1);
}

}  // namespace
