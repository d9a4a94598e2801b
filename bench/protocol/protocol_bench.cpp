// Throughput of the wire-level code on 64 KiB payloads, and of Guacamole
// instruction peeking over a stream shaped like a recorded session.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channel/frame/fragments.hpp"
#include "channel/frame/frame_format.hpp"
#include "core/buffer_pool.hpp"
#include "drelm_protocol/streaming.hpp"

using namespace nqw;
using namespace nqw::channel;

namespace {

constexpr std::size_t PAYLOAD = 64 * 1024;

std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 13 + 1);
    return v;
}

void BM_EncodeDataFrame(benchmark::State& st) {
    const auto data = payload(PAYLOAD);
    BytesMut out(PAYLOAD + FRAME_OVERHEAD);
    for (auto _ : st) {
        benchmark::DoNotOptimize(encode_data_frame(out, 7, data));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * PAYLOAD);
}
BENCHMARK(BM_EncodeDataFrame);

void BM_EncodeFrameInto(benchmark::State& st) {
    Frame f{7, 1, Bytes::copy_from(std::span<const std::uint8_t>(payload(PAYLOAD)))};
    BytesMut out(PAYLOAD + FRAME_OVERHEAD);
    for (auto _ : st) {
        out.clear();
        f.encode_into(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * PAYLOAD);
}
BENCHMARK(BM_EncodeFrameInto);

// The encoded bytes leave with each send, so every frame takes a new block.
void BM_EncodeWithPool(benchmark::State& st) {
    core::BufferPool pool({PAYLOAD + 1024, 64, true});
    Frame f{7, 1, Bytes::copy_from(std::span<const std::uint8_t>(payload(PAYLOAD)))};
    for (auto _ : st) {
        Bytes b = f.encode_with_pool(pool);
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * PAYLOAD);
}
BENCHMARK(BM_EncodeWithPool);

// One message arrives, is appended to the receive buffer and parsed.
void BM_ParseFromArrival(benchmark::State& st) {
    BytesMut enc;
    encode_data_frame(enc, 7, payload(PAYLOAD));
    const Bytes wire = enc.freeze();
    ReceiveBuffer buf(4 * (PAYLOAD + FRAME_OVERHEAD));
    for (auto _ : st) {
        buf.append(wire);
        auto r = try_parse_frame(buf);
        benchmark::DoNotOptimize(r.value()->payload.data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * PAYLOAD);
}
BENCHMARK(BM_ParseFromArrival);

// Parsing alone, over frames already buffered: slicing only.
void BM_ParseBuffered(benchmark::State& st) {
    BytesMut enc;
    encode_data_frame(enc, 7, payload(PAYLOAD));
    const Bytes wire = enc.freeze();
    constexpr int BATCH = 16;
    for (auto _ : st) {
        st.PauseTiming();
        ReceiveBuffer buf(BATCH * wire.size());
        for (int i = 0; i < BATCH; ++i) buf.append(wire);
        st.ResumeTiming();
        for (int i = 0; i < BATCH; ++i) {
            auto r = try_parse_frame(buf);
            benchmark::DoNotOptimize(r.value()->payload.data());
        }
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * BATCH * PAYLOAD);
}
BENCHMARK(BM_ParseBuffered);

void BM_Fragment(benchmark::State& st) {
    BytesMut enc;
    encode_data_frame(enc, 7, payload(PAYLOAD));
    for (auto _ : st) {
        auto parts = fragment_frame(enc.span());
        benchmark::DoNotOptimize(parts->data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * enc.size());
}
BENCHMARK(BM_Fragment);

void BM_Reassemble(benchmark::State& st) {
    BytesMut enc;
    encode_data_frame(enc, 7, payload(PAYLOAD));
    FragmentReassembler r("bench", "bench");
    const auto t = FragmentReassembler::Clock::now();
    for (auto _ : st) {
        st.PauseTiming();
        auto parts = *fragment_frame(enc.span());
        st.ResumeTiming();
        std::optional<Bytes> out;
        for (const auto& p : parts) out = r.reassemble(p, t);
        benchmark::DoNotOptimize(out->data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * enc.size());
}
BENCHMARK(BM_Reassemble);

// A stream in the shape of a remote-desktop session: image blobs in base64,
// syncs, cursor moves and size changes, with a few non-ASCII names.
std::string recorded_stream() {
    std::string s;
    std::string blob(4096, 'A');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    for (int i = 0; i < 200; ++i) {
        s += "3.img,1.1,2.14,1.0,9.image/png,3.128,3.256;";
        for (int k = 0; k < 4; ++k) s += "4.blob,1.1,4096." + blob + ";";
        s += "3.end,1.1;";
        s += "5.mouse,3.512,3.384;";
        s += "4.name,8.Zoë Müll;";
        s += "4.sync,13.1718000000000;";
        if (i % 50 == 0) s += "4.size,1.0,4.1920,4.1080;";
    }
    return s;
}

void BM_PeekInstruction(benchmark::State& st) {
    const std::string stream = recorded_stream();
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    for (auto _ : st) {
        std::size_t off = 0;
        while (off < stream.size()) {
            auto r = proto::peek_instruction(std::span(p + off, stream.size() - off));
            off += r->length;
        }
        benchmark::DoNotOptimize(off);
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * stream.size());
}
BENCHMARK(BM_PeekInstruction);

void BM_PeekInstructionKind(benchmark::State& st) {
    const std::string stream = recorded_stream();
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    for (auto _ : st) {
        std::size_t off = 0, syncs = 0;
        while (off < stream.size()) {
            auto r = proto::peek_instruction_kind(std::span(p + off, stream.size() - off));
            syncs += r->kind == proto::InstructionKind::Sync;
            off += r->length;
        }
        benchmark::DoNotOptimize(syncs);
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * stream.size());
}
BENCHMARK(BM_PeekInstructionKind);

}  // namespace

BENCHMARK_MAIN();
