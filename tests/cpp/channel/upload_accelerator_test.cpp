#include "channel/backends/upload_accelerator.hpp"

#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace nqw::channel {
namespace {

struct Rig {
    BackendSender in_tx;
    BackendReceiver out_rx;
    std::unique_ptr<UploadAccelerator> acc;
    UploadAcceleratorHandle handle;

    Rig() {
        auto [itx, irx] = make_backend_queue();
        auto [otx, orx] = make_backend_queue();
        in_tx = std::move(itx);
        out_rx = std::move(orx);
        auto [a, h] = UploadAccelerator::create("chan", std::move(irx), std::move(otx), 1);
        acc = std::move(a);
        handle = std::move(h);
    }
    std::vector<std::string> out() {
        std::vector<std::string> v;
        while (auto m = out_rx.try_recv()) v.push_back(m->is_eof() ? "<EOF>" : m->data.to_string());
        return v;
    }
    void chunk(const std::string& s) { acc->process_chunk(Bytes::copy_from(s)); }
};

const std::string kFile = "4.file,1.3,10.text/plain,5.a.txt;";
std::string blob(const char* data) { return std::string("4.blob,1.3,") + std::to_string(std::strlen(data)) + "." + data + ";"; }
const std::string kEnd = "3.end,1.3;";

TEST(UploadAccelerator, OneBlobInFlightPerStream) {
    Rig r;
    r.chunk(kFile + blob("AA") + blob("BB") + blob("CC") + kEnd);
    EXPECT_EQ(r.out(), (std::vector<std::string>{kFile, blob("AA")}));
    EXPECT_TRUE(r.handle.uploads_active->load());
    EXPECT_TRUE(r.handle.active_streams->contains(3));
    // Other streams and opcodes overtake the waiting blobs.
    r.chunk("4.sync,5.12345;4.blob,1.7,2.ZZ;");
    EXPECT_EQ(r.out(), (std::vector<std::string>{"4.sync,5.12345;", "4.blob,1.7,2.ZZ;"}));
    r.acc->on_ack(3);
    EXPECT_EQ(r.out(), (std::vector<std::string>{blob("BB")}));
    r.acc->on_ack(3);
    EXPECT_EQ(r.out(), (std::vector<std::string>{blob("CC")}));
    r.acc->on_ack(9);  // not tracked: nothing happens
    EXPECT_TRUE(r.out().empty());
    r.acc->on_ack(3);
    EXPECT_EQ(r.out(), (std::vector<std::string>{kEnd}));
    EXPECT_FALSE(r.handle.active_streams->contains(3));
    EXPECT_FALSE(r.handle.uploads_active->load());
    EXPECT_EQ(r.acc->tracked_streams(), 0u);
}

TEST(UploadAccelerator, PartialMalformedAndRestartedStreams) {
    Rig r;
    const std::string b = blob("DATA");
    r.chunk(kFile + b.substr(0, 5));
    EXPECT_EQ(r.out(), (std::vector<std::string>{kFile}));
    r.chunk(b.substr(5));
    EXPECT_EQ(r.out(), (std::vector<std::string>{b}));
    r.chunk(blob("W1") + blob("W2"));  // both wait behind DATA
    EXPECT_TRUE(r.out().empty());
    r.chunk(kFile);  // a second "file" drops what the first one queued
    EXPECT_EQ(r.out(), (std::vector<std::string>{kFile}));
    r.acc->on_ack(3);
    EXPECT_TRUE(r.out().empty());
    r.chunk("x.bad;" + kEnd);
    EXPECT_EQ(r.out(), (std::vector<std::string>{"x.bad;" + kEnd}));
    // Parsing resumes with the next chunk.
    r.chunk("4.blob,1.8,1.Q;");
    EXPECT_EQ(r.out(), (std::vector<std::string>{"4.blob,1.8,1.Q;"}));
}

TEST(UploadAccelerator, PausesInputPastThirtyOneQueued) {
    Rig r;
    std::string many = kFile;
    for (int i = 0; i < 33; ++i) many += blob("X");  // one in flight, 32 queued
    r.chunk(many);
    EXPECT_TRUE(r.acc->input_paused());
    r.acc->on_ack(3);
    EXPECT_FALSE(r.acc->input_paused());
}

TEST(UploadAccelerator, RunPassesEofAheadAndEndsWithItsInput) {
    test::Runtime rt;
    Rig r;
    std::atomic<bool> ended{false};
    auto acc = std::move(r.acc);
    auto handle = r.handle;  // keeps the acknowledgement queue open
    asio::co_spawn(rt.io, [&, acc = std::move(acc)]() mutable -> asio::awaitable<void> {
        co_await UploadAccelerator::run(std::move(acc));
        ended = true;
    }, asio::detached);
    r.in_tx.send(BackendMessage::make_data(Bytes::copy_from(kFile + blob("A1") + blob("A2"))));
    r.in_tx.send(BackendMessage::eof());
    std::vector<std::string> got;
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& s : r.out()) got.push_back(s);
        return got.size() == 3;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{kFile, blob("A1"), "<EOF>"}));
    handle.acks.try_send(3);
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& s : r.out()) got.push_back(s);
        return got.size() == 4;
    }));
    EXPECT_EQ(got[3], blob("A2"));
    r.in_tx.reset();  // input closes: one more marker, then the task ends
    ASSERT_TRUE(test::wait_until([&] { return ended.load(); }));
    EXPECT_EQ(r.out(), (std::vector<std::string>{"<EOF>"}));
}

}  // namespace
}  // namespace nqw::channel
