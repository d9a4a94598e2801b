#pragma once
// Client side of the Guacamole handshake with guacd: select, args, (size,
// audio, video, image for a new session), connect, ready. Reads and writes
// go through the instruction codec; the caller bounds the whole exchange
// with its own time-out and keeps using the connection afterwards.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "drelm_protocol/streaming.hpp"

namespace nqw::guacd {

inline constexpr std::string_view EXPECTED_PROTOCOL_VERSION = "VERSION_1_5_0";
inline constexpr std::size_t HANDSHAKE_BUFFER_CAPACITY = 4096;
inline constexpr std::size_t HANDSHAKE_READ_CHUNK = 1024;

// A channel's guacd parameters behind an asynchronous lock: waiting for it
// suspends the coroutine, not the thread, so a holder may await while
// holding it.
class GuacdParams {
public:
    using Map = std::map<std::string, std::string>;

    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { if (owner_) owner_->unlock(); }
        Map& operator*() const noexcept { return owner_->map_; }
        Map* operator->() const noexcept { return &owner_->map_; }

    private:
        friend class GuacdParams;
        explicit Guard(GuacdParams* o) : owner_(o) {}
        GuacdParams* owner_;
    };

    explicit GuacdParams(Map initial = {}) : map_(std::move(initial)) {}
    GuacdParams(const GuacdParams&) = delete;
    GuacdParams& operator=(const GuacdParams&) = delete;

    asio::awaitable<Guard> lock();

private:
    void unlock();

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
    Map map_;
};

using SharedGuacdParams = std::shared_ptr<GuacdParams>;

// Bytes read from guacd and not yet consumed; kept across the reads of one handshake.
struct HandshakeBuffer {
    std::vector<std::uint8_t> bytes;
    HandshakeBuffer() { bytes.reserve(HANDSHAKE_BUFFER_CAPACITY); }
};

struct HandshakeIds {
    std::string_view channel_id;
    std::string_view conversation_id;
    std::uint32_t conn_no = 0;
};

// Runs the handshake. On success answers the bytes guacd sent after "ready"
// that were already read (possibly none): they belong to the stream and must
// be handled before anything read from the socket afterwards.
asio::awaitable<Result<Bytes>> perform_guacd_handshake(asio::ip::tcp::socket& reader,
                                                       asio::ip::tcp::socket& writer,
                                                       std::string_view channel_id,
                                                       std::string_view conversation_id,
                                                       SharedGuacdParams guacd_params,
                                                       std::uint32_t conn_no);

// Answers the next instruction, which must have opcode `expected`; consumes
// exactly one instruction of `buf` whenever it parses one.
asio::awaitable<Result<proto::OwnedInstruction>> read_expected_instruction(
    asio::ip::tcp::socket& reader, HandshakeBuffer& buf, std::string_view expected,
    const HandshakeIds& ids);

// "" -> none; a JSON array of strings -> its strings; else split at ",".
std::vector<std::string> parse_mimetypes(std::string_view value, const HandshakeIds& ids);

// Names of `normalised` that guacd's args (after the version) did not ask
// for, less the handshake's own names; sorted.
std::vector<std::string> unrequested_params(const std::map<std::string, std::string>& normalised,
                                            const std::vector<std::string>& guacd_args);

// Parameter names compare with "-" and "_" removed and ASCII lower-cased.
std::string normalize_param_name(std::string_view name);
// Names whose values never reach a log line.
bool is_sensitive_param_name(std::string_view name);

}  // namespace nqw::guacd
