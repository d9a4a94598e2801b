/*
 * Opens a session with guacd, new or joined, and returns the bytes that arrived beyond the
 * handshake. perform_guacd_handshake locks the shared parameters just long enough for prepare to
 * copy them into a Prepared, then talks to the socket from that copy. guacd's "args" reply sets
 * the order of the values in "connect", so "connect" can only be filled after that reply is read.
 * Both reads go through read_expected_instruction and share one buffer, since one read may bring
 * more than one instruction. Failures travel back as results, and the first one ends the exchange.
 */
#include "drelm_guacd/client.hpp"

#include <algorithm>
#include <set>

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/asio_frame_warning.hpp"
#include "core/logger.hpp"

// Paired with the restore at the end of the file, so the setting covers the coroutines here and
// nothing that follows.
NQW_ASIO_FRAME_WARNING_OFF

namespace nqw::guacd {
namespace {

constexpr const char* LOG_TARGET = "drelm_guacd::client";

using proto::OwnedInstruction;

// Parameters that the handshake itself uses, so unrequested_params does not report them as
// dropped. They are compared with normalised names and must be spelled that way: "connectionid",
// not "connection-id".
const std::set<std::string, std::less<>> HANDSHAKE_NAMES = {
    "dpi", "size", "width", "height", "audio", "video", "image", "protocol", "readonly", "connectionid"};

bool iequals_ascii(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal is given no end for `b`. Only ASCII letters
    // fold; other bytes must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
               return lo(x) == lo(y);
           });
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty
        // piece. The result therefore has at least one element, which callers rely on when they
        // take the first.
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Length of the Unicode white-space character ending (or starting) `s`, 0 if none.
std::size_t white_space_len(std::string_view s, bool at_end) {
    static constexpr std::string_view MULTI[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return 0;
    const char c = at_end ? s.back() : s.front();
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Sequences are matched whole, so trimming cannot cut a multi-byte character in half.
    for (auto w : MULTI) {
        if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
    }
    return 0;
}

// Takes off one character per round until white_space_len answers 0. A string of nothing but white
// space is emptied by the first loop, and the second then stops at once.
std::string trim_unicode(std::string_view s) {
    while (std::size_t n = white_space_len(s, false)) s.remove_prefix(n);
    while (std::size_t n = white_space_len(s, true)) s.remove_suffix(n);
    return std::string(s);
}

std::string debug_opt(const std::optional<std::string>& v) {
    // Keeps a missing value apart from an empty one in the log.
    return v ? "Some(" + proto::debug_quote(*v) + ")" : "None";
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

asio::awaitable<Status> write_instruction(asio::ip::tcp::socket& writer, const OwnedInstruction& ins) {
    // The encoded bytes are a local of the coroutine, so they stay alive while the write is
    // suspended. async_write completes only when all of them are out or an error occurred, so
    // callers need not deal with partial writes.
    const Bytes enc = proto::encode_instruction(ins);
    asio::error_code ec;
    co_await asio::async_write(writer, asio::buffer(enc.data(), enc.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Status::err(ec.message());
    co_return Status{};
}

}  // namespace

// ---- lock ----

asio::awaitable<GuacdParams::Guard> GuacdParams::lock() {
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Turns the lock into an asynchronous operation: the handler completes at once if the lock is
    // free, else it waits in `waiters_` until unlock or cancel completes it. The thread is held
    // only for the short stretch under `m_`.
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
        [this](auto handler) {
            using H = decltype(handler);
            // Executor and slot are read before the handler is moved away below; afterwards it
            // would be an empty shell.
            auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // std::function needs a copyable target and the handler can only be moved, so the
            // closure shares it through a pointer.
            auto h = std::make_shared<H>(std::move(handler));
            auto waiter = std::make_shared<Waiter>();
            waiter->complete = [h, ex](asio::error_code e) {
                // Posting means the waiting coroutine does not resume inside the call that
                // releases the lock, so unlock, which runs in a Guard's destructor, returns
                // without running foreign code on its stack.
                asio::post(ex, [h, e]() mutable { std::move(*h)(e); });
            };
            {
                std::lock_guard lk(m_);
                if (!locked_) {
                    locked_ = true;
                } else {
                    // Queueing and setting up cancellation happen under the same hold of `m_`, so
                    // unlock cannot grant this waiter between the two steps.
                    waiters_.push_back(waiter);
                    if (slot.is_connected()) {
                        // A weak pointer, so that the slot does not keep the waiter and its
                        // handler alive. Once the waiter has been granted and released, lock()
                        // gives null and a late cancellation does nothing.
                        std::weak_ptr<Waiter> weak = waiter;
                        slot.assign([this, weak](asio::cancellation_type) {
                            if (auto w = weak.lock()) cancel(w);
                        });
                    }
                    return;
                }
            }
            // Reached only when the lock was free and has just been taken; `m_` is already
            // released here.
            waiter->complete({});
        },
        token);
    // The error is set only by cancel. The guard then has no owner, so its destructor releases
    // nothing, and the caller must test it before use.
    if (ec) co_return Guard(nullptr);
    co_return Guard(this);
}

void GuacdParams::cancel(const std::shared_ptr<Waiter>& w) {
    {
        std::lock_guard lk(m_);
        // Being in the queue decides who completes the waiter: cancel and unlock both remove it
        // under `m_`, and only the one that did goes on. The handler, which can be invoked once,
        // is thus not completed twice.
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it == waiters_.end()) return;  // already granted
        waiters_.erase(it);
    }
    // Outside `m_`, as in unlock, so the mutex is not held while the handler is posted.
    w->complete(asio::error::operation_aborted);
}

void GuacdParams::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lk(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // `locked_` stays true during the hand-over, so a newcomer cannot slip in ahead. With A
        // holding and B and C queued, A's release makes B the holder and leaves C at the front.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next->complete({});  // ownership passes straight to the next waiter
}

// ---- names ----

std::string normalize_param_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // "Private-Key" and "private_key" both become "privatekey".
        if (c == '-' || c == '_') continue;
        out.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    }
    return out;
}

bool is_sensitive_param_name(std::string_view name) {
    // Normalising first lets one spelling in the list below cover every mix of case, "-" and "_".
    // The listed words match anywhere in the name, so "gateway-password" is caught too.
    const std::string n = normalize_param_name(name);
    for (std::string_view part :
         {"password", "passphrase", "privatekey", "publickey", "token", "secret", "credential"}) {
        if (n.find(part) != std::string::npos) return true;
    }
    // Catches names that end in "key", such as "host-key", but not "keyboard". The size test keeps
    // the subtraction from wrapping for names shorter than three characters.
    if (n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0) return true;
    // Matches only as the whole name, unlike the words above.
    return n == "url";
}

std::vector<std::string> parse_mimetypes(std::string_view value, const HandshakeIds& ids) {
    // No value means no types, and leaves no debug line about a failed parse.
    if (value.empty()) return {};
    std::string why;
    try {
        const auto j = nlohmann::json::parse(value);
        // The array is taken only if every element is a string; a mixed one goes to the comma
        // split as a whole. An empty array passes and gives an empty list.
        if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); })) {
            std::vector<std::string> out;
            for (const auto& e : j) out.push_back(e.get<std::string>());
            return out;
        }
        // Valid JSON of another shape also ends in the fallback; a bare 5 comes back as the single
        // piece "5".
        why = fmt::format("invalid type: expected a sequence of strings, found {}", j.type_name());
    } catch (const std::exception& e) {
        // An ordinary comma list such as "audio/L8,audio/L16" takes this way: the parser throws,
        // and the split below handles it.
        why = e.what();
    }
    NQW_DEBUG(LOG_TARGET,
              "Failed to parse mimetype string '{}' as JSON array, splitting by comma as fallback. "
              "(channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
              value, ids.channel_id, ids.conversation_id, ids.conn_no, why);
    std::vector<std::string> out;
    for (auto& piece : split(value, ',')) {
        // Here empty pieces are dropped, unlike in split itself: "a,,b" gives two types.
        if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
}

std::vector<std::string> unrequested_params(const std::map<std::string, std::string>& normalised,
                                            const std::vector<std::string>& guacd_args) {
    std::set<std::string> requested;
    // Index 0 holds the protocol version, so the names start at 1.
    for (std::size_t i = 1; i < guacd_args.size(); ++i) requested.insert(normalize_param_name(guacd_args[i]));
    std::vector<std::string> out;
    for (const auto& [name, value] : normalised) {
        // `name` is looked up as it stands, so the caller must pass a map whose keys are already
        // normalised. The result holds names only, which keeps values out of the warning built
        // from it.
        if (!requested.count(name) && !HANDSHAKE_NAMES.count(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- reading ----

asio::awaitable<Result<OwnedInstruction>> read_expected_instruction(asio::ip::tcp::socket& reader,
                                                                    HandshakeBuffer& buf,
                                                                    std::string_view expected,
                                                                    const HandshakeIds& ids) {
    using R = Result<OwnedInstruction>;
    std::uint8_t chunk[HANDSHAKE_READ_CHUNK];
    for (;;) {
        auto& bytes = buf.bytes;
        // What is already buffered is tried before the socket. An earlier read may have brought
        // the next instruction whole, and waiting for more bytes could then last until the
        // caller's time-out.
        if (!bytes.empty()) {
            auto peeked = proto::peek_instruction(std::span<const std::uint8_t>(bytes));
            if (peeked.ok()) {
                const std::size_t len = peeked->length;
                const std::string opcode(peeked->opcode);
                // The peeked length includes the closing ";" and the parser gets the content
                // without it: "4.args;" has length 7 and content of 6 bytes.
                const auto content = std::span<const std::uint8_t>(bytes).first(len - 1);
                auto parsed = proto::parse_instruction(content);
                if (!parsed.ok()) {
                    // The message gives the opcode and the size but not the content, which may
                    // hold connection values.
                    co_return R::err(fmt::format(
                        "Handshake: Conn {}: Failed to parse peeked Guacd instruction (opcode: '{}'): {}. "
                        "Content: {} bytes",
                        ids.conn_no, opcode, parsed.error().to_string(), content.size()));
                }
                // Removed before the opcode is looked at, so an "error" or unexpected instruction
                // is consumed as well. Bytes after it stay for the next call, or for the session.
                bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(len));
                OwnedInstruction ins = std::move(parsed).value();
                // Tested before the expected opcode so that guacd's own reason for refusing
                // reaches the caller, instead of a plain mismatch.
                if (ins.opcode == "error") {
                    const std::string args = proto::debug_list(ins.args);
                    NQW_ERROR(LOG_TARGET,
                              "Guacd sent error during handshake (channel_id: {}, conversation_id: {}, "
                              "error_opcode: {}, expected_opcode: {}, error_args: {})",
                              ids.channel_id, ids.conversation_id, ins.opcode, expected, args);
                    co_return R::err(fmt::format("Guacd sent error '{}' ({}) during handshake (expected '{}')",
                                                 ins.opcode, args, expected));
                }
                if (ins.opcode == expected) co_return ins;
                const std::string args = proto::debug_list(ins.args);
                NQW_ERROR(LOG_TARGET,
                          "Unexpected Guacd opcode (channel_id: {}, conversation_id: {}, expected_opcode: {}, "
                          "received_opcode: {}, received_args: {})",
                          ids.channel_id, ids.conversation_id, expected, ins.opcode, args);
                co_return R::err(fmt::format("Expected Guacd opcode '{}', got '{}' with args {}", expected,
                                             ins.opcode, args));
            }
            // Only an incomplete instruction is worth another read. Any other peek error cannot be
            // mended by more bytes, so it ends the handshake.
            if (!peeked.error().is_incomplete()) {
                // The buffer is given by its length only, like the parse error itself.
                std::string text = fmt::format(
                    "Error peeking Guacd instruction while expecting '{}': {}. Buffer content (approx): {} bytes",
                    expected, peeked.error().debug_string(), bytes.size());
                NQW_ERROR(LOG_TARGET,
                          "Error during handshake (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
                          ids.channel_id, ids.conversation_id, ids.conn_no, text);
                co_return R::err(std::move(text));
            }
        }
        asio::error_code ec;
        // Returns as soon as some bytes are there, perhaps a fragment or several instructions; the
        // loop sorts that out.
        const std::size_t n =
            co_await reader.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // An orderly close gets its own message, naming the opcode that was awaited.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            NQW_ERROR(LOG_TARGET,
                      "EOF during Guacd handshake (channel_id: {}, conversation_id: {}, conn_no: {}, error: {})",
                      ids.channel_id, ids.conversation_id, ids.conn_no,
                      fmt::format("Connection closed during handshake (expected: {}, buffer_len: {})", expected,
                                  bytes.size()));
            co_return R::err(fmt::format(
                "EOF during Guacd handshake while waiting for '{}' (incomplete data in buffer)", expected));
        }
        if (ec) {
            NQW_ERROR(LOG_TARGET,
                      "Read error waiting for Guacd instruction (channel_id: {}, conversation_id: {}, "
                      "expected_opcode: {}, error: {})",
                      ids.channel_id, ids.conversation_id, expected, ec.message());
            co_return R::err(ec.message());
        }
        // Only the first `n` bytes of the chunk are from this read. They are appended, so an
        // instruction split over several reads grows until peeking succeeds.
        bytes.insert(bytes.end(), chunk, chunk + n);
        NQW_DEBUG(LOG_TARGET,
                  "Read more data for handshake, waiting for '{}' (channel_id: {}, conversation_id: {}, "
                  "conn_no: {}, bytes_read: {}, new_buffer_len: {})",
                  expected, ids.channel_id, ids.conversation_id, ids.conn_no, n, bytes.size());
    }
}

// ---- the handshake ----

namespace {

// Everything the exchange needs, copied out so that the parameter lock can be released before the
// first write. `connect_params` is filled for a new session only; `join_id` tells the two cases
// apart.
struct Prepared {
    std::string protocol;
    std::optional<std::string> join_id;
    std::string readonly_text;
    std::string width, height, dpi;
    std::string audio, video, image;
    GuacdParams::Map connect_params;
};

// Only "true", in any case, switches it on; "1" or "yes" count as false.
bool readonly_flag(std::string_view text) { return iequals_ascii(text, "true"); }

// The value of a connection parameter, if the host gave it.
std::optional<std::string> param(const GuacdParams::Map& params, const char* key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

// Width, height and dpi, each from its own parameter, else from "size"
// ("w,h[,dpi]"), else the defaults.
void read_display_size(Prepared& p, const GuacdParams::Map& params) {
    // An empty parameter is treated like a missing one, so it too falls through to "size" and then
    // to the default.
    p.width = param(params, "width").value_or("");
    p.height = param(params, "height").value_or("");
    p.dpi = param(params, "dpi").value_or("");
    if (auto size = param(params, "size")) {
        const auto pieces = split(*size, ',');
        // With "size" of "1920,1080,120" and "width" of "800" the result is 800, 1080 and 120: a
        // separate parameter wins, and "size" fills the rest. A "size" with a single piece is
        // ignored.
        if (pieces.size() >= 2) {
            if (p.width.empty()) p.width = trim_unicode(pieces[0]);
            if (p.height.empty()) p.height = trim_unicode(pieces[1]);
        }
        if (pieces.size() >= 3 && p.dpi.empty()) p.dpi = trim_unicode(pieces[2]);
    }
    // Also catches pieces of "size" that were blank and became empty after trimming.
    if (p.width.empty()) p.width = "1024";
    if (p.height.empty()) p.height = "768";
    if (p.dpi.empty()) p.dpi = "96";
}

// An RDP user name carries the domain ("DOMAIN\\user") or asks for Azure AD
// sign-in ("AzureAD\\user"); guacd wants either as parameters of their own.
void rewrite_rdp_username(GuacdParams::Map& params, const HandshakeIds& ids) {
    auto proto_it = params.find("protocol");
    auto user_it = params.find("username");
    if (proto_it != params.end() && iequals_ascii(proto_it->second, "rdp") && user_it != params.end()) {
        // A copy, because the entry it comes from is overwritten below.
        const std::string user = user_it->second;
        if (user.starts_with("AzureAD\\") || user.starts_with(".\\AzureAD\\")) {
            NQW_DEBUG(LOG_TARGET,
                      "Azure AD format detected - setting security to aad (channel_id: {}, "
                      "conversation_id: {}, conn_no: {}, username: {})",
                      ids.channel_id, ids.conversation_id, ids.conn_no, user);
            // The user name stays whole in this case; only the security mode changes, replacing
            // one the host may have given.
            params["security"] = "aad";
        } else if (auto bs = user.find('\\'); bs != std::string::npos) {
            const std::string domain = user.substr(0, bs);
            const std::string name = user.substr(bs + 1);
            NQW_DEBUG(LOG_TARGET,
                      "Traditional domain found - splitting (channel_id: {}, conversation_id: {}, "
                      "conn_no: {}, domain: {}, username: {})",
                      ids.channel_id, ids.conversation_id, ids.conn_no, domain, name);
            // `params` is the shared map, so the change outlasts this handshake. A later one finds
            // a name without a backslash and leaves both entries as they are, unless the name held
            // a second one.
            params["username"] = name;
            params["domain"] = domain;
        }
    }
}

// Runs with the parameter lock held and does not suspend. It changes the shared map only through
// rewrite_rdp_username; the rest is copied into the result.
Prepared prepare(GuacdParams::Map& params, const HandshakeIds& ids) {
    Prepared p;

    // Must come before the copy into `connect_params`, which would otherwise carry the unsplit
    // user name to guacd.
    rewrite_rdp_username(params, ids);

    // Protocol.
    if (auto v = param(params, "protocol")) {
        p.protocol = *v;
    } else {
        NQW_WARN(LOG_TARGET,
                 "Guacd 'protocol' missing in guacd_params, defaulting to 'rdp' for select fallback. "
                 "(channel_id: {}, conversation_id: {})",
                 ids.channel_id, ids.conversation_id);
        p.protocol = "rdp";
    }

    // Join or new session.
    p.join_id = param(params, "connectionid");
    NQW_DEBUG(LOG_TARGET,
              "Checked for join connection ID in guacd_params (channel_id: {}, conversation_id: {}, "
              "key_looked_up: {})",
              ids.channel_id, ids.conversation_id, "connectionid");
    if (!p.join_id) {
        NQW_DEBUG(LOG_TARGET,
                  "Guacd Handshake: Preparing for new session with protocol. (channel_id: {}, "
                  "conversation_id: {}, protocol: {})",
                  ids.channel_id, ids.conversation_id, p.protocol);
    } else {
        NQW_DEBUG(LOG_TARGET,
                  "Guacd Handshake: Preparing to join existing session. (channel_id: {}, conversation_id: {}, "
                  "session_to_join: {})",
                  ids.channel_id, ids.conversation_id, *p.join_id);
    }

    // Read-only flag.
    const auto readonly = param(params, "readonly");
    NQW_DEBUG(LOG_TARGET,
              "Initial 'readonly' value from guacd_params_locked for join attempt. (channel_id: {}, "
              "conversation_id: {}, readonly_param_value_from_map: {})",
              ids.channel_id, ids.conversation_id, debug_opt(readonly));
    // Kept as text because the join logs it next to the flag derived from it.
    p.readonly_text = readonly.value_or("false");
    NQW_DEBUG(LOG_TARGET,
              "Effective 'readonly_str_for_join' (after unwrap_or_else) for join attempt. (channel_id: {}, "
              "conversation_id: {}, readonly_str_for_join: {})",
              ids.channel_id, ids.conversation_id, p.readonly_text);
    NQW_DEBUG(LOG_TARGET,
              "Final 'is_readonly' boolean for join attempt. (channel_id: {}, conversation_id: {}, "
              "is_readonly_bool: {})",
              ids.channel_id, ids.conversation_id, readonly_flag(p.readonly_text));

    read_display_size(p, params);

    // Mimetypes.
    p.audio = param(params, "audio").value_or("");
    p.video = param(params, "video").value_or("");
    p.image = param(params, "image").value_or("");

    // What "connect" answers from.
    if (!p.join_id) {
        // The full map, then the three sizes as resolved above. If guacd asks for "width",
        // "height" or "dpi" among its arguments, it gets the same values as in "size", defaults
        // included.
        p.connect_params = params;
        p.connect_params["width"] = p.width;
        p.connect_params["height"] = p.height;
        p.connect_params["dpi"] = p.dpi;
    }
    return p;
}

// The protocol version "connect" names: the one guacd offered, whatever it is.
std::string agreed_version(const std::vector<std::string>& guacd_args, const HandshakeIds& ids) {
    // With an empty "args" there are no names to answer either, so "connect" goes out with this
    // version alone.
    if (guacd_args.empty()) {
        NQW_WARN(LOG_TARGET,
                 "'args' instruction missing version, defaulting to {} (channel_id: {}, conversation_id: {}, "
                 "conn_no: {})",
                 EXPECTED_PROTOCOL_VERSION, ids.channel_id, ids.conversation_id, ids.conn_no);
        return std::string(EXPECTED_PROTOCOL_VERSION);
    }
    const std::string& version = guacd_args[0];
    // A mismatch is only logged; the handshake goes on with guacd's version.
    if (version != EXPECTED_PROTOCOL_VERSION) {
        NQW_WARN(LOG_TARGET,
                 "Guacd version mismatch. Expected: '{}', Received: '{}'. Proceeding with received version "
                 "for connect. (channel_id: {}, conversation_id: {}, conn_no: {})",
                 EXPECTED_PROTOCOL_VERSION, version, ids.channel_id, ids.conversation_id, ids.conn_no);
    }
    return version;
}

// "connect" to join a session: every value empty but read-only's.
void add_join_args(OwnedInstruction& connect, const Prepared& p, const std::vector<std::string>& guacd_args,
                   const HandshakeIds& ids) {
    NQW_INFO(LOG_TARGET,
             "Guacd Handshake: Preparing 'connect' for JOINING session. (channel_id: {}, conversation_id: {})",
             ids.channel_id, ids.conversation_id);
    const bool ro = readonly_flag(p.readonly_text);
    NQW_DEBUG(LOG_TARGET,
              "Readonly status for join. (channel_id: {}, conversation_id: {}, requested_readonly_param: {}, "
              "is_readonly_for_connect: {})",
              ids.channel_id, ids.conversation_id, p.readonly_text, ro);
    // Values are matched by position: each name from guacd gets exactly one, after the version at
    // index 0. For the names "hostname" and "read-only" a read-only join sends the version, "" and
    // "true".
    for (std::size_t i = 1; i < guacd_args.size(); ++i) {
        const std::string& name = guacd_args[i];
        // Compared exactly as guacd spells it, without normalising.
        const bool is_ro = name == "read-only";
        NQW_DEBUG(LOG_TARGET,
                  "Looping for connect_args (join). Comparing '{}' with '{}' (channel_id: {}, "
                  "conversation_id: {}, conn_no: {}, current_arg_name_from_guacd: {}, "
                  "is_readonly_param_from_config: {}, is_current_arg_the_readonly_keyword: {})",
                  name, "read-only", ids.channel_id, ids.conversation_id, ids.conn_no, name, ro, is_ro);
        if (is_ro) {
            // Not read-only is sent as an empty value, not as "false".
            const std::string v = ro ? "true" : "";
            NQW_DEBUG(LOG_TARGET,
                      "Pushing to connect_args for 'read-only' keyword (channel_id: {}, conversation_id: {}, "
                      "conn_no: {}, arg_name_being_processed: {}, is_readonly_flag_for_push: {}, "
                      "value_being_pushed_for_readonly_arg: {})",
                      ids.channel_id, ids.conversation_id, ids.conn_no, name, ro, v);
            connect.args.push_back(v);
        } else {
            connect.args.emplace_back();
        }
    }
}

// "size" for a new session: width and height (each may list several), then dpi.
OwnedInstruction size_instruction(const Prepared& p, const HandshakeIds& ids) {
    OwnedInstruction size{"size", {}};
    // A width of "1024", height of "768" and dpi of "96" give the arguments 1024, 768, 96.
    for (auto& s : split(p.width, ',')) size.args.push_back(std::move(s));
    for (auto& s : split(p.height, ',')) size.args.push_back(std::move(s));
    size.args.push_back(p.dpi);
    NQW_DEBUG(LOG_TARGET, "Guacd Handshake (new): Sending 'size' (channel_id: {}, conversation_id: {})",
              ids.channel_id, ids.conversation_id);
    if (size.args.size() >= 2) {
        NQW_DEBUG(LOG_TARGET,
                  "HANDSHAKE: Client initial size instruction (channel_id: {}, conversation_id: {}, conn_no: {}, "
                  "width: {}, height: {}, dpi: {}) - DPI included in size instruction",
                  ids.channel_id, ids.conversation_id, ids.conn_no, size.args[0], size.args[1], p.dpi);
    }
    return size;
}

// "connect" for a new session: each argument guacd asked for, from the
// parameter of that name; what it did not ask for is dropped, and said so.
void add_new_session_args(OwnedInstruction& connect, const Prepared& p, const std::vector<std::string>& guacd_args,
                          const std::string& protocol, const HandshakeIds& ids) {
    std::map<std::string, std::string> normalised;
    // Names that normalise alike share one entry, and the last in map order wins: of "enable-sftp"
    // and "enable_sftp" the second is kept, as "-" sorts before "_".
    for (const auto& [k, v] : p.connect_params) normalised[normalize_param_name(k)] = v;
    for (std::size_t i = 1; i < guacd_args.size(); ++i) {
        auto it = normalised.find(normalize_param_name(guacd_args[i]));
        // A name without a parameter still gets an empty value. Leaving it out would shift all
        // later values onto the wrong names.
        connect.args.push_back(it == normalised.end() ? std::string() : it->second);
    }
    // Worked out from the normalised names, so a different spelling does not make a parameter look
    // unrequested.
    const auto dropped = unrequested_params(normalised, guacd_args);
    if (!dropped.empty()) {
        NQW_WARN(LOG_TARGET,
                 "Guacd Handshake: {} connect parameter(s) were supplied but not requested by guacd for this "
                 "protocol and have been discarded (channel_id: {}, conversation_id: {}, protocol: {}, "
                 "dropped: {})",
                 dropped.size(), ids.channel_id, ids.conversation_id, protocol, join(dropped, ", "));
    }
}

// The "connect" instruction in the debug log, secrets redacted.
void log_connect(const OwnedInstruction& connect, const std::vector<std::string>& guacd_args, const HandshakeIds& ids) {
    // Saves the copy and the redaction when nothing would be logged.
    if (!log::level_enabled(log::Level::Debug)) return;
    // Redaction works on a copy; the instruction that is sent keeps its real values.
    OwnedInstruction shown = connect;
    for (std::size_t i = 1; i < shown.args.size() && i < guacd_args.size(); ++i) {
        // An argument is judged by the name guacd gave at the same index, which holds because both
        // add functions push one value per name.
        if (is_sensitive_param_name(guacd_args[i])) shown.args[i] = "[redacted]";
    }
    NQW_DEBUG(LOG_TARGET, "Guacd Handshake: params (channel_id: {}, conversation_id: {}, instruction: {})",
              ids.channel_id, ids.conversation_id, shown.debug_string());
}

}  // namespace

// The sockets are taken by reference and the ids as views, so the caller must keep them alive
// until the coroutine ends. The parameters are held by shared pointer and need no such care.
asio::awaitable<Result<Bytes>> perform_guacd_handshake(asio::ip::tcp::socket& reader,
                                                       asio::ip::tcp::socket& writer,
                                                       std::string_view channel_id,
                                                       std::string_view conversation_id,
                                                       SharedGuacdParams guacd_params,
                                                       std::uint32_t conn_no) {
    using R = Result<Bytes>;
    const HandshakeIds ids{channel_id, conversation_id, conn_no};
    HandshakeBuffer buf;

    Prepared p;
    {
        auto guard = co_await guacd_params->lock();
        // The guard is empty only after a cancelled wait; nothing has been sent by then.
        if (!guard) co_return R::err("Guacd handshake cancelled while waiting for guacd_params");
        p = prepare(*guard, ids);
    }  // never held across I/O

    // Select
    OwnedInstruction select{"select", {p.join_id.value_or(p.protocol)}};
    NQW_DEBUG(LOG_TARGET,
              "Guacd Handshake: Sending 'select' (channel_id: {}, conversation_id: {}, instruction: {})",
              channel_id, conversation_id, select.debug_string());
    if (auto st = co_await write_instruction(writer, select); !st) co_return st.error();

    // Args
    NQW_DEBUG(LOG_TARGET, "Guacd Handshake: Waiting for 'args' (channel_id: {}, conversation_id: {})",
              channel_id, conversation_id);
    // The same buffer serves the wait for "ready" below, so bytes that arrive early are not lost.
    auto args = co_await read_expected_instruction(reader, buf, "args", ids);
    if (!args) co_return args.error();
    // Refers into `args`, which lives until the coroutine ends, so it stays valid across the
    // writes below.
    const std::vector<std::string>& guacd_args = args->args;
    NQW_DEBUG(LOG_TARGET,
              "Guacd Handshake: Received 'args' from Guacd server (channel_id: {}, conversation_id: {}, "
              "received_args: {})",
              channel_id, conversation_id, proto::debug_list(guacd_args));

    // Version
    OwnedInstruction connect{"connect", {agreed_version(guacd_args, ids)}};
    if (p.join_id) {
        // Join
        add_join_args(connect, p, guacd_args, ids);
    } else {
        // New session
        NQW_DEBUG(LOG_TARGET,
                  "Guacd Handshake: Preparing 'connect' for NEW session. (channel_id: {}, conversation_id: {})",
                  channel_id, conversation_id);
        const OwnedInstruction size = size_instruction(p, ids);
        // For a new session the size and the media types precede "connect"; a join skips them all.
        if (auto st = co_await write_instruction(writer, size); !st) co_return st.error();

        const std::pair<const char*, const std::string*> media[] = {
            {"audio", &p.audio}, {"video", &p.video}, {"image", &p.image}};
        for (const auto& [opcode, value] : media) {
            // An empty parameter still produces its instruction, with no arguments, so all three
            // are sent.
            OwnedInstruction ins{opcode, parse_mimetypes(*value, ids)};
            NQW_DEBUG(LOG_TARGET, "Guacd Handshake (new): Sending '{}' (channel_id: {}, conversation_id: {})",
                      opcode, channel_id, conversation_id);
            if (auto st = co_await write_instruction(writer, ins); !st) co_return st.error();
        }

        // Without a join id, the argument of "select" is the protocol, which the warning about
        // dropped parameters names.
        add_new_session_args(connect, p, guacd_args, select.args[0], ids);
    }

    // Connect
    NQW_DEBUG(LOG_TARGET, "Guacd Handshake: Sending 'connect' (channel_id: {}, conversation_id: {})", channel_id,
              conversation_id);
    // Logged before the write, so the values are on record even if sending fails.
    log_connect(connect, guacd_args, ids);
    if (auto st = co_await write_instruction(writer, connect); !st) co_return st.error();

    // Ready
    NQW_DEBUG(LOG_TARGET, "Guacd Handshake: Waiting for 'ready' (channel_id: {}, conversation_id: {})", channel_id,
              conversation_id);
    auto ready = co_await read_expected_instruction(reader, buf, "ready", ids);
    if (!ready) co_return ready.error();
    // The client id is used only for the log, so a "ready" without one still counts as success.
    if (!ready->args.empty()) {
        NQW_DEBUG(LOG_TARGET,
                  "Guacd handshake completed. (channel_id: {}, conversation_id: {}, guacd_client_id: {})",
                  channel_id, conversation_id, ready->args[0]);
    } else {
        NQW_DEBUG(LOG_TARGET,
                  "Guacd handshake completed. No client ID received with 'ready'. (channel_id: {}, "
                  "conversation_id: {})",
                  channel_id, conversation_id);
    }
    // What guacd sent after "ready" in the same reads is the start of the session.
    co_return Bytes::copy_from(std::span<const std::uint8_t>(buf.bytes));
}

}  // namespace nqw::guacd

NQW_ASIO_FRAME_WARNING_RESTORE
