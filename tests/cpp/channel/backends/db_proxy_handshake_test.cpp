/*
 * Plays the gateway's side of a proxy handshake over a socket pair, with a scripted thread as the
 * proxy. The gateway sends select with the connection type, waits for args, answers with a connect
 * holding one value for each requested name, and then waits for ready. Bytes that arrive behind
 * ready are handed back to the caller. The tests check the lookup of values by name, the
 * instructions sent, and the error text when the dialogue breaks off.
 */
#include "channel/backends/db_proxy_handshake.hpp"

#include "test_support.hpp"

using namespace nqw;
using namespace nqw::channel;

namespace {

// Elements carry a length prefix, so "connect" without arguments becomes "7.connect;".
std::string handshake_ins(std::string_view op, std::vector<std::string> args = {}) {
    return proto::encode_instruction(proto::OwnedInstruction{std::string(op), std::move(args)}).to_string();
}

// A scripted proxy: for each reply, reads one instruction from the gateway
// (recorded) and answers with the reply; "CLOSE" closes instead.
struct ScriptedProxy {
    // Belongs to the test and is filled by the thread, so it may be read only after the destructor
    // has joined.
    std::vector<std::string>& received;
    std::thread t;
    ScriptedProxy(std::shared_ptr<asio::ip::tcp::socket> s, std::vector<std::string> replies,
                  std::vector<std::string>& log)
        : received(log) {
        // The socket pointer and the replies are copied into the thread, but the log is reached
        // through this, so the object must stay where it is.
        t = std::thread([this, s, replies] {
            for (auto& reply : replies) {
                std::string one;
                char c;
                std::error_code ec;
                // Reading one byte at a time never takes anything beyond the semicolon, so the
                // next round starts on a fresh instruction. Stopping at the first semicolon works
                // as long as no argument contains one.
                while (s->read_some(asio::buffer(&c, 1), ec) == 1 && !ec) {
                    one += c;
                    if (c == ';') break;
                }
                // A closed connection ends the script, and an unfinished instruction is not
                // recorded.
                if (ec) return;
                received.push_back(one);
                if (reply == "CLOSE") {
                    s->close();
                    return;
                }
                asio::write(*s, asio::buffer(reply), ec);
            }
        });
    }
    // Waits for the script to end, so a test has to close its own end first or a pending read
    // could block here forever.
    ~ScriptedProxy() { t.join(); }
};

}  // namespace

// Some names have an alias that is tried first: hostname before target_host, port before
// target_port. For session_uid, sessionUid goes before conversation_id. A name found nowhere gives
// an empty string.
TEST(DbProxyHandshake, ValueLookup) {
    struct Case {
        DbParams params;
        const char* name;
        const char* want;
    } cases[] = {
        {{{"hostname", "db1"}, {"target_host", "db2"}}, "target_host", "db1"},
        {{{"target_host", "db2"}}, "target_host", "db2"},
        {{{"port", ""}, {"target_port", "5432"}}, "target_port", ""},  // present, even empty, wins
        {{{"conversation_id", "c1"}}, "session_uid", "c1"},
        {{{"sessionUid", "s2"}, {"conversation_id", "c1"}}, "session_uid", "s2"},
        {{}, "session_uid", ""},
        {{{"Username", "x"}}, "username", ""},  // exact names only
        {{{"sslmode", "require"}}, "sslmode", "require"},
    };
    for (auto& c : cases) EXPECT_EQ(db_proxy_value_for(c.params, c.name), c.want) << c.name;
}

// In the "full" row the proxy asks for username, target_host, session_uid and other, and gets u,
// db1, c1 and an empty string, since the parameters have nothing for the last.
TEST(DbProxyHandshake, Dialogues) {
    test::IoPool pool;
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        bool ok;
        std::string error;  // prefix
        // Left empty, the check of the connect instruction is skipped for that row.
        std::string connect;
        std::string leftover;
    } cases[] = {
        {"full",
         {handshake_ins("args", {"username", "target_host", "session_uid", "other"}), handshake_ins("ready", {"sid-1"}) + "4.png,1.1;"},
         true, "", handshake_ins("connect", {"u", "db1", "c1", ""}), "4.png,1.1;"},
        {"no names", {handshake_ins("args"), handshake_ins("ready")}, true, "", "7.connect;", ""},
        // Both answers in one read: ready stays buffered for the second wait.
        {"args and ready at once", {handshake_ins("args", {"username"}) + handshake_ins("ready"), ""}, true, "", "", ""},
        {"sync first", {handshake_ins("sync", {"1"}) + handshake_ins("args")}, false, "Expected opcode 'args', got 'sync'", "", ""},
        {"error reply", {handshake_ins("error", {"bad", "1"})}, false, "Proxy sent error 'error' ([\"bad\", \"1\"]) during handshake", "", ""},
        {"closed early", {handshake_ins("args", {"username"}), "CLOSE"}, false, "EOF during DatabaseProxy handshake while waiting for 'ready'", "", ""},
        {"malformed", {"x.args;"}, false, "Error peeking instruction while expecting 'args': InvalidFormat(", "", ""},
    };
    DbParams params{{"username", "u"}, {"hostname", "db1"}, {"conversation_id", "c1"}, {"password", "pw"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = test::make_socket_pair(pool.io());
        Result<Bytes> r = Result<Bytes>::err("not run");
        // Declared outside the scope below, so it can be read once the proxy thread has been
        // joined.
        std::vector<std::string> seen;
        {
            // Declared before the writer, so it is destroyed last and joins only after the
            // explicit close at the end of the scope.
            ScriptedProxy proxy(pair.b, c.replies, seen);
            BackendStream writer = BackendStream::writer(pair.a);
            r = pool.run(perform_database_proxy_handshake(*pair.a, writer, "dbp", "conv", 1, "postgresql", params));
            writer = BackendStream();
            pair.a->close();  // the proxy's pending read ends
        }
        // Fatal on a mismatch, because the lines below read either the message or the value
        // depending on the outcome.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
        if (!c.ok) {
            EXPECT_EQ(r.message().rfind(c.error, 0), 0u) << r.message();
            continue;
        }
        EXPECT_EQ(r->to_string(), c.leftover);  // bytes after ready are handed on
        EXPECT_EQ(seen[0], handshake_ins("select", {"postgresql"}));
        if (!c.connect.empty()) {
            // Guards the access to seen[1].
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen[1], c.connect);
        }
    }
}

// The connect values follow the order in args, and a name without a parameter still takes its
// place as an empty string; leaving it out would shift the values after it. The type "auto" is
// sent on unchanged.
TEST(DbProxyHandshake, SelectCarriesTheTypeAndConnectMatchesArgs) {
    test::IoPool pool;
    auto pair = test::make_socket_pair(pool.io());
    std::vector<std::string> received;
    {
        ScriptedProxy proxy(pair.b, {handshake_ins("args", {"database", "password", "missing"}), handshake_ins("ready", {"s"})}, received);
        BackendStream writer = BackendStream::writer(pair.a);
        DbParams params{{"database", "sales"}, {"password", "pw"}};
        auto r = pool.run(perform_database_proxy_handshake(*pair.a, writer, "dbp2", "conv", 1, "auto", params));
        EXPECT_TRUE(r.ok()) << r.message();
        writer = BackendStream();
        pair.a->close();
    }
    // The proxy thread has ended here.

    EXPECT_EQ(received, (std::vector<std::string>{handshake_ins("select", {"auto"}), handshake_ins("connect", {"sales", "pw", ""})}));
}
