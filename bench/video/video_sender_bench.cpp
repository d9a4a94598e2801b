// The video sender at 1080p: a clip encoded by ffmpeg at start is written
// frame by frame at a fixed rate to a video tube whose far end is aiortc in
// another process; reports the frames the stack took per second and this
// process's CPU time per frame (packetizing, encryption and sending included),
// per GB of access units and per thread name, and the sender's alone.
//   video_sender_bench [--seconds=10] [--fps=60] [--width=1920] [--height=1080] [--kbps=8000]
//                      [--idle-seconds=1]
// "idle phase" and "frames phase" lines on stderr mark the phases (to attach a profiler).
// Runs in a private network namespace holding only loopback when one can be made.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/h264_clip.hpp"
#include "webrtc/child_process.hpp"
#include "webrtc/loopback_namespace.hpp"
#include "webrtc/test_support.hpp"
#include "webrtc/offer_answer.hpp"
#include "webrtc/peer_connection.hpp"
#include "webrtc/video_sender.hpp"
#include "../common/args.hpp"

using nqw::Bytes;
using nqw::webrtc::WebRTCPeerConnection;
using nqw::webrtc::PeerConnectionParams;
using nqw::webrtc::VideoSender;
using nqw::webrtc::create_offer_or_answer;
namespace stack = nqw::webrtc::stack;
namespace wt = nqw::webrtc::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using nqw::bench::arg;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads, summed by thread name.
std::map<std::string, double> cpu_by_thread() {
    std::map<std::string, double> out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    for (int n = 0; n < 4096; ++n) {
        dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        std::ifstream st(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(st, line);
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double ut = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) ut = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        out[name] += (ut + stime) / tick;
    }
    closedir(d);
    return out;
}

void print_thread_share(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                        double wall) {
    for (const auto& [name, cpu] : after) {
        auto it = before.find(name);
        const double used = cpu - (it == before.end() ? 0.0 : it->second);
        if (used > 0) std::printf("    %-16s %.2f%%\n", name.c_str(), 100.0 * used / wall);
    }
}

// What the process costs over `seconds` with the tube connected and idle.
struct Phase {
    double share = 0, wall = 0;
    std::map<std::string, double> threads0, threads1;
};

Phase measure_idle(long seconds) {
    Phase r;
    r.threads0 = cpu_by_thread();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.share = (cpu_seconds() - cpu0) / r.wall;
    r.threads1 = cpu_by_thread();
    return r;
}

// Writes every access unit at its due time; the writing thread's CPU
// inside the writes. Between them it only sleeps until the next frame is
// due, which is the host's pacing.
double write_paced(VideoSender& out, const std::vector<Bytes>& units, long fps, std::chrono::steady_clock::time_point t0) {
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    double in_writes = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(t0 + interval * long(i));
        const double w0 = thread_cpu_seconds();
        (void)out.write_now(units[i]);
        in_writes += thread_cpu_seconds() - w0;
    }
    return in_writes;
}

// A test pattern encoded by ffmpeg (libx264) as Annex B, one access unit
// per frame; empty when ffmpeg fails.
std::vector<Bytes> encode_clip(long width, long height, long fps, long frames, long kbps) {
    char tmpl[] = "/tmp/nqw-vbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string cmd = "/usr/bin/ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=" + std::to_string(fps) + " -frames:v " +
                      std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency -b:v " +
                      std::to_string(kbps) + "k -x264-params aud=1:keyint=" + std::to_string(fps * 2) +
                      " -bsf:v h264_mp4toannexb -f h264 " + dir + "/clip.h264";
    std::vector<Bytes> units;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(dir + "/clip.h264", std::ios::binary);
        units = nqw::test::split_access_units(std::string(std::istreambuf_iterator<char>(f), {}));
    }
    (void)std::system(("rm -rf " + dir).c_str());
    return units;
}

// A video tube answering the aiortc peer's offer; null when that fails.
std::shared_ptr<WebRTCPeerConnection> answer_aiortc(wt::IoThread& io, wt::ChildProcess& child) {
    PeerConnectionParams p;
    p.tube_id = "bench";
    p.trickle_ice = false;
    p.video = true;
    p.executor = io.io().get_executor();
    auto pc = io.run(WebRTCPeerConnection::create(std::move(p))).value();
    child.write_line(R"({"type":"make_offer"})");
    std::optional<json> offer;
    for (int i = 0; i < 50 && !offer; ++i) {
        auto line = child.read_line(20s);
        if (!line) break;
        auto j = json::parse(*line);
        if (j["type"] == "offer") offer = j;
    }
    if (!offer) return nullptr;
    if (!io.run(pc->set_remote_description_checked((*offer)["sdp"], false)).ok()) return nullptr;
    auto answer = io.run(create_offer_or_answer(pc, false));
    if (!answer.ok()) return nullptr;
    child.write_line(json{{"type", "answer"}, {"sdp", answer.value()}}.dump());
    return pc;
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = arg(argc, argv, "seconds", 10), fps = arg(argc, argv, "fps", 60);
    const long width = arg(argc, argv, "width", 1920), height = arg(argc, argv, "height", 1080);
    const long kbps = arg(argc, argv, "kbps", 8000);
    const long idle_seconds = arg(argc, argv, "idle-seconds", 1);
    if (!nqw::test::have_ffmpeg()) {
        std::fprintf(stderr, "ffmpeg is not installed\n");
        return 2;
    }
    bool isolated = ::nqw::test::enter_loopback_namespace();
    const long frames = seconds * fps;
    auto units = encode_clip(width, height, fps, frames, kbps);
    if (units.empty()) return 2;
    std::size_t total = 0;
    for (auto& u : units) total += u.size();

    wt::IoThread io;
    wt::ChildProcess child({"/usr/bin/python3", NQW_PEERS_DIR "/aiortc_video_peer.py"}, true);
    auto pc = answer_aiortc(io, child);
    if (!pc) return 3;
    std::atomic<bool> stop{false};
    std::atomic<long> decoded{0};
    // Named apart: it reads the far end's reports, no part of the sender.
    std::thread drain([&] {
        pthread_setname_np(pthread_self(), "bench-reader");
        while (!stop) {
            auto line = child.read_line(200ms);
            if (line && line->find("\"frame\"") != std::string::npos) ++decoded;
        }
    });
    if (!wt::wait_until([&] { return pc->peer_connection()->connection_state() == stack::PeerConnectionState::Connected; },
                          20s))
        return 4;
    auto out = std::static_pointer_cast<VideoSender>(pc->video_output());
    for (int i = 0; i < 100 && pc->video_track()->frames_sent() == 0; ++i) {
        (void)out->write_now(units[0]);
        wt::wait_until([&] { return pc->video_track()->frames_sent() > 0; }, 100ms);
    }
    // What the connected tube costs with no frames moving, for reference.
    std::fprintf(stderr, "idle phase\n");
    const Phase idle = measure_idle(idle_seconds);
    std::fprintf(stderr, "frames phase\n");
    const auto threads0 = cpu_by_thread();
    const auto base = pc->video_track()->frames_sent();
    const double cpu0 = cpu_seconds();
    const double writer0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const double in_writes = write_paced(*out, units, fps, t0);
    const double writer = thread_cpu_seconds() - writer0;
    // Until every frame was taken or none came in the last 100 ms (the stack
    // drops a frame that finds the previous one still waiting): the wall time
    // then stays that of the run, not of a wait for a frame that is gone.
    for (int i = 0; i < 20 && pc->video_track()->frames_sent() - base < units.size(); ++i) {
        const auto seen = pc->video_track()->frames_sent();
        if (!wt::wait_until([&] { return pc->video_track()->frames_sent() > seen; }, 100ms)) break;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    const auto threads1 = cpu_by_thread();
    const auto taken = pc->video_track()->frames_sent() - base;
    std::printf("video sender, %ldx%ld H.264 from ffmpeg, %zu access units, mean %.1f KB, target %ld fps%s\n", width,
                height, units.size(), total / 1024.0 / double(units.size()), fps,
                isolated ? "" : " (host loopback)");
    std::printf("  frames taken by the stack: %llu of %zu in %.2f s = %.1f fps\n", (unsigned long long)taken,
                units.size(), wall, double(taken) / wall);
    std::printf("  process CPU: %.3f s = %.2f%% of one core, %.3f ms per frame\n", cpu, 100.0 * cpu / wall,
                1000.0 * cpu / double(taken ? taken : 1));
    const double reader = threads1.count("bench-reader") ? threads1.at("bench-reader") - threads0.at("bench-reader") : 0;
    std::printf("  without the bench's reader of the far end: %.2f%% of one core, %.3f ms per frame\n",
                100.0 * (cpu - reader) / wall, 1000.0 * (cpu - reader) / double(taken ? taken : 1));
    // The sender's own: the stack's threads and the writes themselves,
    // without the bench's reader or the writing thread's sleeps and wake-ups.
    const double sender = cpu - reader - writer + in_writes;
    std::printf("  the sender alone (the stack's threads and the writes): %.2f%% of one core, %.3f ms per frame\n",
                100.0 * sender / wall, 1000.0 * sender / double(taken ? taken : 1));
    std::printf("  CPU per GB of access units: %.1f s\n", cpu / (double(total) * double(taken) / double(units.size()) / 1e9));
    print_thread_share(threads0, threads1, wall);
    std::printf("  the same process idle (connected, no frames): %.2f%% of one core\n", 100.0 * idle.share);
    print_thread_share(idle.threads0, idle.threads1, idle.wall);
    std::printf("  aiortc decoded %ld frames meanwhile\n", decoded.load());
    stop = true;
    drain.join();
    child.write_line(R"({"type":"bye"})");
    out.reset();
    (void)io.run(pc->close());
    stack::drain_thread_pool();
    return 0;
}
