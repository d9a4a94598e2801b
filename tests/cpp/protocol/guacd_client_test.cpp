/*
 * Runs the client side of the guacd handshake against a scripted peer and compares what the peer
 * received, what the client returned, how the parameters changed and what was logged. Most tests
 * go through run_peer, which starts a Python process, reads its port, performs the handshake over
 * loopback and gathers the outcome in a PeerRun. Captured logs are shared by the whole process, so
 * they are emptied before a run and taken after it. The remaining tests call the parsing and
 * naming helpers directly, or run coroutines in one io_context to show when the parameter lock is
 * held and in what order it is granted.
 */
#include "drelm_guacd/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "protocol/log_capture.hpp"
#include "protocol/loopback.hpp"

namespace nqw::guacd {
namespace {

using asio::ip::tcp;
using Map = GuacdParams::Map;
using Strings = std::vector<std::string>;

// One run of the handshake against the scripted guacd.
struct PeerRun {
    // Stays empty when the handshake never returned, for instance because the peer did not start
    // or the time ran out. When it succeeds, the value holds the bytes read beyond the handshake.
    std::optional<Result<Bytes>> result;
    std::vector<std::pair<std::string, Strings>> received;  // what guacd got, in order
    std::vector<log::LogMessage> logs;
    // A copy of the shared parameters taken after the handshake, which shows the rewrites the
    // client made in them.
    Map params_after;

    // Returns the arguments of the first instruction with that opcode. A missing instruction
    // yields a marker text instead of an empty list, because an instruction without arguments,
    // such as "audio" by default, is a legitimate empty list.
    Strings args_of(const std::string& opcode) const {
        for (const auto& [op, args] : received)
            if (op == opcode) return args;
        return {"<missing " + opcode + ">"};
    }
    bool got(const std::string& opcode) const {
        for (const auto& r : received)
            if (r.first == opcode) return true;
        return false;
    }
};

// Takes the parameters as a shared object so that a test can run two handshakes on the same ones.
// Failures to start the peer are reported here and leave result empty, so callers check result
// before using it.
PeerRun run_peer(const std::string& mode, SharedGuacdParams params) {
    // Drops what earlier tests logged; otherwise their lines would count as this run's.
    testing::capture_logs().take();
    // The process id keeps test processes running side by side from sharing a record file. A
    // leftover of the same name is removed below, so an old record cannot pass for this run's.
    const auto record =
        std::filesystem::temp_directory_path() / ("guacd_peer_" + std::to_string(::getpid()) + "_" + mode + ".json");
    std::filesystem::remove(record);
    const std::string cmd = std::string(NQW_PYTHON) + " " + NQW_PEERS_DIR + "/guacd_peer.py --mode " + mode +
                            " --record " + record.string();
    FILE* peer = ::popen(cmd.c_str(), "r");
    PeerRun run;
    if (!peer) {
        ADD_FAILURE() << "cannot start " << cmd;
        return run;
    }
    char line[64] = {};
    unsigned port = 0;
    // Blocks until the peer prints its port, which also means that the connect below is not
    // attempted before the peer has announced one.
    if (!std::fgets(line, sizeof line, peer) || std::sscanf(line, "PORT %u", &port) != 1) {
        ADD_FAILURE() << "peer did not report its port: " << line;
        ::pclose(peer);
        return run;
    }
    asio::io_context ctx;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket s(ctx);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                 asio::use_awaitable);
        // The socket serves as both the reading and the writing side. The result is stored before
        // the socket is closed, so nothing in the closing can affect it.
        run.result = co_await perform_guacd_handshake(s, s, "chan-1", "conv-1", params, 7);
        // The overloads with an error code do not throw. In several modes the peer has already
        // closed the connection, and an exception here would escape from the coroutine.
        asio::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
        s.close(ec);
    }, asio::detached);
    // A peer that stops answering fails the test after 20 s instead of blocking the run.
    EXPECT_TRUE(testing::run_bounded(ctx, std::chrono::seconds(20)));
    ::pclose(peer);
    run.logs = testing::capture_logs().take();
    // The pclose above waits for the peer to exit, so its record is complete by the time it is
    // read.
    std::ifstream in(record);
    if (in) {
        // Parsing without exceptions gives a discarded value for broken text. It is not an object,
        // so received stays empty and args_of returns its marker.
        const auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_object() && j.contains("received")) {
            for (const auto& r : j["received"]) run.received.emplace_back(r[0].get<std::string>(), r[1].get<Strings>());
        }
    }
    std::filesystem::remove(record);
    // The parameters can be read just under their lock, and taking it needs a coroutine, hence a
    // second short-lived context. The map is copied while the guard is alive.
    asio::io_context lock_ctx;
    asio::co_spawn(lock_ctx, [&]() -> asio::awaitable<void> {
        auto g = co_await params->lock();
        run.params_after = *g;
    }, asio::detached);
    // Bounded as well, so a lock the handshake failed to release leaves params_after empty instead
    // of hanging the test.
    lock_ctx.run_for(std::chrono::seconds(5));
    return run;
}

// Puts the map into a new shared object, for tests that need no second run on the same parameters.
PeerRun run_peer(const std::string& mode, Map params = {}) {
    return run_peer(mode, std::make_shared<GuacdParams>(std::move(params)));
}

TEST(GuacdHandshake, EmptyParamsStartAnRdpSessionWithDefaults) {
    auto run = run_peer("normal");
    ASSERT_TRUE(run.result && run.result->ok()) << run.result->message();
    EXPECT_EQ(run.args_of("select"), Strings{"rdp"});
    EXPECT_EQ(run.args_of("size"), (Strings{"1024", "768", "96"}));
    EXPECT_EQ(run.args_of("audio"), Strings{});
    EXPECT_EQ(run.args_of("video"), Strings{});
    EXPECT_EQ(run.args_of("image"), Strings{});
    // Order on the wire: select, size, audio, video, image, connect.
    Strings order;
    for (const auto& r : run.received) order.push_back(r.first);
    EXPECT_EQ(order, (Strings{"select", "size", "audio", "video", "image", "connect"}));
    const Strings connect = run.args_of("connect");
    // The connect instruction carries the version first and then one value for each argument name
    // that guacd listed, empty where nothing was supplied. The scripted list is long, so a short
    // answer means that values were left out.
    ASSERT_GT(connect.size(), 50u);
    EXPECT_EQ(connect[0], "VERSION_1_5_0");
    // width, height and dpi are answered from the defaults; nothing else was supplied.
    std::size_t filled = 0;
    // Starts at 1 to skip the version, and adds 1 for each value that is not empty.
    for (std::size_t i = 1; i < connect.size(); ++i) filled += !connect[i].empty();
    EXPECT_EQ(filled, 3u);
    EXPECT_TRUE(testing::has_message(run.logs, "Guacd 'protocol' missing in guacd_params, defaulting to 'rdp'"));
    EXPECT_TRUE(testing::has_message(run.logs, "No client ID") == false);
    EXPECT_TRUE(testing::has_message(run.logs, "guacd_client_id: $4a2b0c1d-0000-4000-8000-000000000001"));
    // Nothing followed "ready", so there are no bytes to hand back.
    ASSERT_TRUE(run.result->value().empty());
}

// A case lists just what it wants checked; an empty map_after or connect_has checks nothing. The
// friend function makes GoogleTest print the case name instead of the raw bytes of the object.
struct ParamCase {
    const char* name;
    Map params;
    Strings size;
    std::vector<std::pair<std::string, std::string>> map_after;   // key, value ("<absent>")
    std::vector<std::pair<std::string, std::string>> connect_has;  // guacd arg name, value
    friend void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }
};

class GuacdParamsCases : public ::testing::TestWithParam<ParamCase> {};

// Index of an rdp argument name in the list the scripted guacd sends.
std::size_t rdp_index(const std::string& name) {
    // The order has to match the start of the peer's own list, since values in connect are
    // identified by position alone. The result is one higher than the index here because
    // connect[0] is the version, which also leaves 0 free to mean an unknown name.
    static const Strings names = {
        "hostname", "port", "timeout", "domain", "username", "password", "width", "height", "dpi"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i + 1;
    return 0;
}

TEST_P(GuacdParamsCases, PreparationRewritesAndAnswers) {
    const auto& c = GetParam();
    auto run = run_peer("normal", c.params);
    ASSERT_TRUE(run.result && run.result->ok()) << run.result->message();
    EXPECT_EQ(run.args_of("size"), c.size);
    for (const auto& [k, v] : c.map_after) {
        auto it = run.params_after.find(k);
        // Turns a missing key into the text "<absent>", so a case can demand that a key was not
        // added.
        EXPECT_EQ(it == run.params_after.end() ? "<absent>" : it->second, v) << k;
    }
    const Strings connect = run.args_of("connect");
    for (const auto& [name, v] : c.connect_has) {
        const std::size_t i = rdp_index(name);
        ASSERT_GT(i, 0u) << name;
        ASSERT_LT(i, connect.size());
        EXPECT_EQ(connect[i], v) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuacdParamsCases,
    ::testing::Values(
        ParamCase{"size_pair", {{"protocol", "rdp"}, {"size", "1920,1080"}}, {"1920", "1080", "96"}, {},
                  {{"width", "1920"}, {"height", "1080"}, {"dpi", "96"}}},
        ParamCase{"size_padded", {{"protocol", "rdp"}, {"size", " 1280 , 720 , 120 "}}, {"1280", "720", "120"}, {}, {}},
        ParamCase{"width_wins", {{"protocol", "rdp"}, {"width", "800"}, {"size", "1920,1080"}}, {"800", "1080", "96"},
                  {}, {}},
        ParamCase{"size_one_piece", {{"protocol", "rdp"}, {"size", "1920"}}, {"1024", "768", "96"}, {}, {}},
        ParamCase{"domain_split",
                  {{"protocol", "RDP"}, {"username", "CORP\\alice"}, {"domain", "OLD"}, {"hostname", "rdp.example.test"}},
                  {"1024", "768", "96"},
                  {{"username", "alice"}, {"domain", "CORP"}, {"security", "<absent>"}},
                  {{"username", "alice"}, {"domain", "CORP"}, {"hostname", "rdp.example.test"}}},
        ParamCase{"domain_split_first", {{"protocol", "rdp"}, {"username", "A\\B\\C"}}, {"1024", "768", "96"},
                  {{"username", "B\\C"}, {"domain", "A"}}, {}},
        ParamCase{"azure", {{"protocol", "rdp"}, {"username", "AzureAD\\bob"}}, {"1024", "768", "96"},
                  {{"username", "AzureAD\\bob"}, {"security", "aad"}, {"domain", "<absent>"}}, {}},
        ParamCase{"azure_local", {{"protocol", "rdp"}, {"username", ".\\AzureAD\\bob"}}, {"1024", "768", "96"},
                  {{"username", ".\\AzureAD\\bob"}, {"security", "aad"}}, {}},
        ParamCase{"azure_case_matters", {{"protocol", "rdp"}, {"username", "azuread\\bob"}}, {"1024", "768", "96"},
                  {{"username", "bob"}, {"domain", "azuread"}, {"security", "<absent>"}}, {}},
        ParamCase{"ssh_keeps_user", {{"protocol", "ssh"}, {"username", "CORP\\alice"}}, {"1024", "768", "96"},
                  {{"username", "CORP\\alice"}, {"domain", "<absent>"}}, {}},
        ParamCase{"no_protocol_keeps_user", {{"username", "CORP\\alice"}}, {"1024", "768", "96"},
                  {{"username", "CORP\\alice"}}, {}},
        ParamCase{"names_normalise", {{"protocol", "rdp"}, {"Host_Name", "h1"}, {"PASSWORD", "pw"}},
                  {"1024", "768", "96"}, {}, {{"hostname", "h1"}, {"password", "pw"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuacdHandshake, SelectCarriesProtocolAsWrittenAndRewritesPersist) {
    auto params = std::make_shared<GuacdParams>(Map{{"protocol", "RDP"}, {"username", "CORP\\alice"}});
    auto first = run_peer("normal", params);
    ASSERT_TRUE(first.result && first.result->ok());
    // The protocol is compared without regard to case but sent exactly as supplied.
    EXPECT_EQ(first.args_of("select"), Strings{"RDP"});
    // A later connection of the same channel finds the split user name.
    auto second = run_peer("normal", params);
    ASSERT_TRUE(second.result && second.result->ok());
    // The first run left "alice" in the shared map. It has no backslash, so the second run finds
    // nothing to split and must keep the domain from before.
    EXPECT_EQ(second.params_after.at("username"), "alice");
    EXPECT_EQ(second.params_after.at("domain"), "CORP");
    EXPECT_FALSE(testing::has_message(second.logs, "Traditional domain found"));
}

TEST(GuacdHandshake, ByteAtATimeDeliveryIsAssembled) {
    // With one byte per read the instruction is incomplete most of the time, so the client has to
    // keep what it has and read again while waiting for "args" and again for "ready".
    auto run = run_peer("bytewise", Map{{"protocol", "rdp"}, {"hostname", "h"}});
    ASSERT_TRUE(run.result && run.result->ok()) << run.result->message();
    EXPECT_EQ(run.args_of("connect")[0], "VERSION_1_5_0");
    EXPECT_TRUE(testing::has_message(run.logs, "Read more data for handshake, waiting for 'args'"));
    EXPECT_TRUE(testing::has_message(run.logs, "Read more data for handshake, waiting for 'ready'"));
    EXPECT_TRUE(testing::has_message(run.logs, "bytes_read: 1,"));
}

TEST(GuacdHandshake, BytesAfterReadyAreHandedBack) {
    auto run = run_peer("ready_plus", Map{{"protocol", "rdp"}});
    ASSERT_TRUE(run.result && run.result->ok()) << run.result->message();
    // What follows "ready" is returned unparsed, here a whole size instruction and the cut-off
    // start of another. Whoever reads the connection next needs these bytes first, or the stream
    // would begin in the middle of an instruction.
    EXPECT_EQ(run.result->value().view(), "4.size,1.0,4.1024,3.768;4.sy");
}

TEST(GuacdHandshake, StartOfReadyBufferedWithArgsIsKept) {
    // The buffer has to live across both waits. If it were emptied after "args", the beginning of
    // "ready" would be lost and the rest could not be parsed.
    auto run = run_peer("args_then_partial", Map{{"protocol", "rdp"}});
    ASSERT_TRUE(run.result && run.result->ok()) << run.result->message();
    EXPECT_TRUE(run.result->value().empty());
}

TEST(GuacdHandshake, ReadyWithoutIdSucceeds) {
    // The id in "ready" is optional, and its absence is logged without failing the handshake.
    auto run = run_peer("ready_noid", Map{{"protocol", "rdp"}});
    ASSERT_TRUE(run.result && run.result->ok());
    EXPECT_TRUE(testing::has_message(run.logs, "Guacd handshake completed. No client ID received with 'ready'."));
}

TEST(GuacdHandshake, JoinSendsOnlySelectAndConnect) {
    // The third element is the value expected for read-only. "TRUE" is accepted and sent in lower
    // case as "true", while "yes" does not count as set and goes out empty, as it does when the
    // key is absent.
    const std::tuple<const char*, Map, std::string> cases[] = {
        {"readonly TRUE", {{"connectionid", "$abc"}, {"readonly", "TRUE"}, {"protocol", "rdp"}}, "true"},
        {"readonly yes", {{"connectionid", "$abc"}, {"readonly", "yes"}}, ""},
        {"readonly absent", {{"connectionid", "$abc"}}, ""},
    };
    for (const auto& [name, params, want] : cases) {
        auto run = run_peer("normal", params);
        ASSERT_TRUE(run.result && run.result->ok()) << name;
        // When joining, select carries the connection id in place of the protocol, even where a
        // protocol was supplied.
        EXPECT_EQ(run.args_of("select"), Strings{"$abc"}) << name;
        EXPECT_FALSE(run.got("size")) << name;
        EXPECT_FALSE(run.got("audio")) << name;
        const Strings connect = run.args_of("connect");
        // The scripted guacd's rdp list has "read-only"; every other value is empty.
        std::size_t nonempty = 0;
        for (std::size_t i = 1; i < connect.size(); ++i) nonempty += !connect[i].empty();
        EXPECT_EQ(nonempty, want.empty() ? 0u : 1u) << name;
        EXPECT_NE(std::find(connect.begin(), connect.end(), want.empty() ? "" : want), connect.end()) << name;
    }
}

TEST(GuacdHandshake, EmptyConnectionIdJoins) {
    // The presence of the key decides on a join, not its value: an empty id is sent as an empty
    // select argument, and no size follows.
    auto run = run_peer("normal", Map{{"connectionid", ""}, {"protocol", "rdp"}});
    ASSERT_TRUE(run.result && run.result->ok());
    EXPECT_EQ(run.args_of("select"), Strings{""});
    EXPECT_FALSE(run.got("size"));
}

TEST(GuacdHandshake, KeysMatchExactlyButHandshakeNamesAreNeverReportedDropped) {
    // The key "connection-id" is not "connectionid", so it does not start a join. Normalised it
    // does become that name, and read_only becomes readonly; both are left out of the list of
    // dropped names, as is protocol. The peer asks for nothing but the version, so foobar and
    // hostname remain.
    auto run = run_peer("args_only_version",
                        Map{{"protocol", "rdp"}, {"connection-id", "$x"}, {"read_only", "true"},
                            {"foo-bar", "1"}, {"hostname", "h"}});
    ASSERT_TRUE(run.result && run.result->ok());
    EXPECT_TRUE(run.got("size"));  // no join
    EXPECT_EQ(run.args_of("connect"), Strings{"VERSION_1_5_0"});
    auto warns = testing::messages_at(run.logs, log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0],
              "Guacd Handshake: 2 connect parameter(s) were supplied but not requested by guacd for this protocol "
              "and have been discarded (channel_id: chan-1, conversation_id: conv-1, protocol: rdp, dropped: "
              "foobar, hostname)");
}

TEST(GuacdHandshake, VersionWarnings) {
    auto old = run_peer("old_version", Map{{"protocol", "rdp"}});
    ASSERT_TRUE(old.result && old.result->ok());
    // The client answers with the version guacd announced and not with its own, and the mismatch
    // is just a warning.
    EXPECT_EQ(old.args_of("connect")[0], "VERSION_1_3_0");
    EXPECT_TRUE(testing::has_message(
        old.logs, "Guacd version mismatch. Expected: 'VERSION_1_5_0', Received: 'VERSION_1_3_0'. Proceeding"));
    auto none = run_peer("args_noversion", Map{{"protocol", "rdp"}});
    ASSERT_TRUE(none.result && none.result->ok());
    // With no version in "args" the client supplies its default, so connect still starts with one.
    EXPECT_EQ(none.args_of("connect"), Strings{"VERSION_1_5_0"});
    EXPECT_TRUE(testing::has_message(none.logs, "'args' instruction missing version, defaulting to VERSION_1_5_0"));
}

TEST(GuacdHandshake, ConnectLogRedactsSecrets) {
    auto run = run_peer("normal", Map{{"protocol", "rdp"}, {"password", "hunter2"}, {"username", "u"}});
    ASSERT_TRUE(run.result && run.result->ok());
    // Looks at the messages of all levels, because the password must not appear in a debug line
    // either.
    for (const auto& r : run.logs) EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
    EXPECT_TRUE(testing::has_message(run.logs, "Guacd Handshake: params (channel_id: chan-1"));
    EXPECT_TRUE(testing::has_message(run.logs, "\"[redacted]\""));
    // Redaction applies to the log text alone; guacd still receives the real password.
    EXPECT_EQ(run.args_of("connect")[rdp_index("password")], "hunter2");
}

struct FailCase {
    const char* mode;
    std::string error;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.mode; }
};

class GuacdFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(GuacdFailures, EndTheHandshakeWithTheirText) {
    const auto& c = GetParam();
    auto run = run_peer(c.mode, Map{{"protocol", "rdp"}});
    // A failure has to arrive as a returned error. An exception or a timeout would leave result
    // empty and stop the test here.
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(run.result->ok());
    EXPECT_EQ(run.result->message(), c.error);
    EXPECT_FALSE(testing::messages_at(run.logs, log::Level::Error).empty());
}

// The texts are compared in full. A connection closed at once and one closed in the middle of
// "args" give the same message, and the quoted opcode tells which of the two waits failed. An
// "error" instruction is reported with its arguments, while another unexpected opcode is named
// beside the expected one. The garbage case fails in the parser, so its text carries the parser's
// error and the size of the buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, GuacdFailures,
    ::testing::Values(
        FailCase{"close_immediately", "EOF during Guacd handshake while waiting for 'args' (incomplete data in buffer)"},
        FailCase{"close_mid_args", "EOF during Guacd handshake while waiting for 'args' (incomplete data in buffer)"},
        FailCase{"close_before_ready", "EOF during Guacd handshake while waiting for 'ready' (incomplete data in buffer)"},
        FailCase{"sync_on_select", "Expected Guacd opcode 'args', got 'sync' with args []"},
        FailCase{"error_on_select",
                 "Guacd sent error 'error' ([\"Unsupported protocol\", \"515\"]) during handshake (expected 'args')"},
        FailCase{"error_on_connect",
                 "Guacd sent error 'error' ([\"Authentication failure\", \"769\"]) during handshake (expected "
                 "'ready')"},
        FailCase{"wrong_opcode_on_connect", "Expected Guacd opcode 'ready', got 'nop' with args []"},
        FailCase{"garbage_args",
                 "Error peeking Guacd instruction while expecting 'args': InvalidFormat(\"Argument length not an "
                 "integer (1 bytes)\"). Buffer content (approx): 11 bytes"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(GuacdMimetypes, JsonArrayOrCommaList) {
    const HandshakeIds ids{"c", "v", 1};
    // A JSON array made up of strings is used as such. Other text is split at commas, with empty
    // pieces dropped and spaces kept. [1,"x"] is valid JSON but holds a number, so it is cut into
    // [1 and "x"]; the object has no comma and stays one piece.
    const std::pair<std::string, Strings> cases[] = {
        {"", {}},
        {"audio/L8,audio/L16", {"audio/L8", "audio/L16"}},
        {"[\"audio/L16\"]", {"audio/L16"}},
        {"a,,b", {"a", "b"}},
        {" a, b", {" a", " b"}},
        {"[1,\"x\"]", {"[1", "\"x\"]"}},
        {"{\"a\":1}", {"{\"a\":1}"}},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(parse_mimetypes(value, ids), want) << value;
    // Clears what the table above logged, so the check below sees just the call with an empty
    // value, which must log nothing.
    testing::capture_logs().take();
    (void)parse_mimetypes("", ids);
    EXPECT_TRUE(testing::capture_logs().take().empty());
}

TEST(GuacdNames, NormaliseAndUnrequested) {
    EXPECT_EQ(normalize_param_name("enable-wallpaper"), "enablewallpaper");
    EXPECT_EQ(normalize_param_name("Enable_Wallpaper"), "enablewallpaper");
    // Only the ASCII B is lowered; the Ä stays as it is, and the hyphen is removed.
    EXPECT_EQ(normalize_param_name("ÄB-c"), "Äbc");
    const std::map<std::string, std::string> supplied = {
        {"ignorecert", "true"}, {"foobar", "1"}, {"width", "1"}, {"zeta", ""}, {"alpha", ""}};
    // The supplied names are already normalised and the requested ones are normalised for the
    // comparison, so ignore-cert covers ignorecert. Width is not reported though guacd did not ask
    // for it, because the handshake uses it itself. An empty value does not spare zeta.
    EXPECT_EQ(unrequested_params(supplied, {"VERSION_1_5_0", "ignore-cert", "alpha"}), (Strings{"foobar", "zeta"}));
    // The version is not a parameter name.
    EXPECT_EQ(unrequested_params({{"versionx", ""}}, {"versionx"}), Strings{"versionx"});
    // Letter case and separators do not matter. A plain "url" is sensitive but "urls" below is
    // not, and "keyboard-layout" shows that a name merely beginning with the letters of "key" does
    // not match.
    for (const char* s : {"password", "sftp-private-key", "Passphrase", "public_key_algorithm", "totp-secret", "url",
                          "api_token", "client-secret", "credentials", "host_key", "norveldb_url_auth_key"})
        EXPECT_TRUE(is_sensitive_param_name(s)) << s;
    for (const char* s : {"hostname", "username", "urls", "keyboard-layout"}) EXPECT_FALSE(is_sensitive_param_name(s)) << s;
}

// A guacd stand-in that takes the channel's parameter lock while the client
// waits for "args": the handshake must not hold it across I/O.
TEST(GuacdParamsLock, NotHeldWhileWaitingForGuacd) {
    asio::io_context ctx;
    auto acceptor = testing::loopback_acceptor(ctx);
    const auto ep = acceptor.local_endpoint();
    auto params = std::make_shared<GuacdParams>(Map{{"protocol", "ssh"}});
    std::optional<Result<Bytes>> result;
    bool locked_during_wait = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        std::string in;
        // Text gathered by earlier calls stays in the shared string, and a marker already there
        // ends the wait without another read. The string_view parameter survives the suspensions
        // because the callers pass literals.
        auto read_until = [&](std::string_view marker) -> asio::awaitable<void> {
            char b[256];
            while (in.find(marker) == std::string::npos) {
                std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
                in.append(b, n);
            }
        };
        // Once select has arrived in full, the client has nothing left to do but wait for "args".
        co_await read_until("6.select,3.ssh;");
        {
            // If the handshake held the lock during its read, this would wait for the client while
            // the client waited for the "args" sent further down, and the run would end at the 10
            // s limit.
            auto g = co_await params->lock();
            (*g)["hostname"] = "added-while-waiting";
            locked_during_wait = true;
        }
        // Each element is its length, a dot and the text: VERSION_1_5_0 has 13 characters and
        // hostname has 8.
        const std::string args = "4.args,13.VERSION_1_5_0,8.hostname;";
        co_await asio::async_write(s, asio::buffer(args), asio::use_awaitable);
        co_await read_until("7.connect,");
        co_await read_until(";");
        co_await asio::async_write(s, asio::buffer(std::string("5.ready;")), asio::use_awaitable);
        char b[16];
        asio::error_code ec;
        // Waits for the client to close, so the socket stays open until "ready" has been read. The
        // end of the stream arrives as an error code and not as an exception.
        co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        tcp::socket c(ctx);
        co_await c.async_connect(ep, asio::use_awaitable);
        result = co_await perform_guacd_handshake(c, c, "chan-1", "conv-1", params, 3);
        c.close();
    }, asio::detached);
    EXPECT_TRUE(testing::run_bounded(ctx, std::chrono::seconds(10)));
    EXPECT_TRUE(locked_during_wait);
    ASSERT_TRUE(result && result->ok());
}

TEST(GuacdParamsLock, TimedOutWaitLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto params = std::make_shared<GuacdParams>();
    // Declared outside the coroutines so that the guard outlives the one that fills it and can be
    // released by the other.
    std::optional<GuacdParams::Guard> held;
    bool timed_out = false, relocked = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { held.emplace(co_await params->lock()); }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx, std::chrono::milliseconds(50));
        // Whichever finishes first cancels the other. The lock is held throughout, so the timer
        // wins and the index is 1.
        auto r = co_await (params->lock() || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
        // Releasing the lock would pass it to the next waiter. If the cancelled one were still
        // queued, the lock call below would never return and relocked would stay false.
        held.reset();
        // The abandoned waiter was never granted: the lock is free again.
        auto g = co_await params->lock();
        relocked = static_cast<bool>(g);
    }, asio::detached);
    EXPECT_TRUE(testing::run_bounded(ctx, std::chrono::seconds(5)));
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(relocked);
}

TEST(GuacdParamsLock, WaitersRunInTurn) {
    asio::io_context ctx;
    auto params = std::make_shared<GuacdParams>();
    Strings order;
    for (int i = 0; i < 3; ++i) {
        // The index is captured by value because the loop variable is gone by the time the
        // coroutines run.
        asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
            auto g = co_await params->lock();
            order.push_back("in" + std::to_string(i));
            // Hold the lock across a suspension; nobody else may enter.
            co_await asio::post(ctx, asio::use_awaitable);
            (*g)["last"] = std::to_string(i);
            order.push_back("out" + std::to_string(i));
        }, asio::detached);
    }
    ctx.run_for(std::chrono::seconds(5));
    // Without mutual exclusion the post would let "in1" slip in before "out0". A lock that was
    // never passed on would leave the list short after the 5 s limit.
    EXPECT_EQ(order, (Strings{"in0", "out0", "in1", "out1", "in2", "out2"}));
}

}  // namespace
}  // namespace nqw::guacd
