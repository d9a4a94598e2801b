// The rules a creation applies before it builds anything: reuse of a
// registered tube (tokens, status, channel failures) and the new-tube input
// checks (offer encoding, listening address).
#include <gtest/gtest.h>

#include "common/on_runtime.hpp"
#include "tube/tube.hpp"
#include "registry/tube_registry.hpp"
#include "core/base64.hpp"
#include "tube/tube.hpp"

namespace nqw::registry::test {
namespace {

using nqw::test::on_runtime;

// A registered tube without a peer connection whose channels carry `tokens`.
TubePtr registered_tube(TubeRegistry& reg, const std::string& id, const std::vector<std::optional<std::string>>& tokens) {
    auto t = tube::Tube::create(false, "conv-" + id, {}, id, channel::Capabilities(0)).value();
    int n = 0;
    for (const auto& tok : tokens) {
        tube::ChannelMetadata meta;
        meta.client_version = "v";
        meta.callback_token = tok;
        t->register_channel_metadata("chan-" + std::to_string(n++), meta);
    }
    reg.tubes().insert(id, t);
    reg.conversations().insert("conv-" + id, id);
    return t;
}

CreateTubeRequest reuse_request(const std::string& tube_id, const std::string& token) {
    CreateTubeRequest r;
    r.conversation_id = "conv-new";
    r.tube_id = tube_id;
    r.callback_token = token;
    r.client_version = "v";
    r.settings = {{"conversationType", "tunnel"}};
    return r;
}

TEST(TubeReuse, TokensStatusAndChannelFailuresAreErrors) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> tokens;
        std::string token;
        tube::TubeStatus status;
        bool closing;
        std::string error_prefix;
    };
    const std::string unauthorized = "Unauthorized: callback_token does not match tube ";
    const Case cases[] = {
        // A tube whose channels carry no token cannot vouch for any caller.
        {"no channel carries a token", {std::nullopt}, "anything", tube::TubeStatus::Ready, false, unauthorized},
        {"no channels at all", {}, "anything", tube::TubeStatus::Ready, false, unauthorized},
        {"wrong token", {"tok-a", "tok-b"}, "tok-c", tube::TubeStatus::Ready, false, unauthorized},
        {"a prefix of a token", {"tok-a"}, "tok-", tube::TubeStatus::Ready, false, unauthorized},
        {"right token, tube closed", {"tok-a"}, "tok-a", tube::TubeStatus::Closed, false, "Cannot reuse tube "},
        {"right token, tube failed", {"tok-a"}, "tok-a", tube::TubeStatus::Failed, false, "Cannot reuse tube "},
        {"right token, tube closing", {"tok-a"}, "tok-a", tube::TubeStatus::Closing, false, "Cannot reuse tube "},
        {"right token, closing flag set", {"tok-a"}, "tok-a", tube::TubeStatus::Ready, true, "Cannot reuse tube "},
        // The token matches; the data channel cannot be made (no peer
        // connection), which is an error, not a bare {"tube_id"}.
        {"right token, no data channel", {std::nullopt, "tok-b"}, "tok-b", tube::TubeStatus::Ready, false,
         "Failed to create data channel on existing tube: No peer connection available"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto reg = TubeRegistry::create();
        const std::string id = "tube-reuse-" + std::to_string(i++);
        auto t = registered_tube(*reg, id, c.tokens);
        t->set_status(c.status);
        if (c.closing) t->begin_closing();
        auto r = on_runtime(reg->create_tube_via_actor(reuse_request(id, c.token)));
        if (r.ok()) {
            ADD_FAILURE() << c.name << ": reused";
            continue;
        }
        EXPECT_EQ(r.message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.message();
        if (c.error_prefix == unauthorized) {
            EXPECT_EQ(r.message(), unauthorized + id) << c.name;
        }
        // A refused reuse leaves the conversation map and the tube as they were.
        EXPECT_FALSE(reg->conversations().contains("conv-new")) << c.name;
        EXPECT_EQ(reg->get_tube_by_id(id), t) << c.name;
        EXPECT_EQ(t->data_channels().size(), 0u) << c.name;
    }
}

TEST(TubeCreation, InputsAreCheckedBeforeAnythingIsBuilt) {
    struct Case {
        const char* name;
        std::optional<std::string> offer;  // base64
        channel::SettingsMap settings;
        std::string error_prefix;
    };
    const auto b64 = [](const std::string& s) { return core::encode_base64(s, core::Base64Alphabet::Standard); };
    const Case cases[] = {
        {"offer not base64", "not base64!", {{"conversationType", "tunnel"}},
         "Failed to decode initial_offer_sdp from base64: "},
        {"offer with non-canonical padding", "YQ=", {{"conversationType", "tunnel"}},
         "Failed to decode initial_offer_sdp from base64: "},
        {"offer not UTF-8", b64("v=0\r\n\xff\xfe"), {{"conversationType", "tunnel"}},
         "Failed to convert decoded initial_offer_sdp to String"},
        {"listen address not an address", std::nullopt,
         {{"conversationType", "tunnel"}, {"local_listen_addr", "localhost:0"}}, "Invalid local_listen_addr "},
        {"listen address on every interface", std::nullopt,
         {{"conversationType", "tunnel"}, {"local_listen_addr", "0.0.0.0:0"}}, "Refusing local_listen_addr "},
        {"listen address of a LAN", std::nullopt,
         {{"conversationType", "tunnel"}, {"local_listen_addr", "[fd00::5]:0"}}, "Refusing local_listen_addr "},
    };
    for (const auto& c : cases) {
        auto reg = TubeRegistry::create();
        CreateTubeRequest r;
        r.conversation_id = "conv-input";
        r.tube_id = "tube-input";
        r.initial_offer_sdp = c.offer;
        r.settings = c.settings;
        r.client_version = "v";
        auto out = on_runtime(reg->create_tube_via_actor(r));
        if (out.ok()) {
            ADD_FAILURE() << c.name << ": created";
            continue;
        }
        EXPECT_EQ(out.message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << out.message();
        EXPECT_EQ(reg->tubes().size(), 0u) << c.name;
        EXPECT_EQ(reg->conversations().size(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace nqw::registry::test
