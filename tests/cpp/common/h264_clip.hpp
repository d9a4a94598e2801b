#pragma once
// A short H.264 clip for the video tests, encoded by Debian's ffmpeg
// (libx264) at test time, and its access units as a host would hand them.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

namespace nqw::test {

inline bool have_ffmpeg() { return ::access("/usr/bin/ffmpeg", X_OK) == 0; }

// Access units of an Annex B stream written with access-unit delimiters.
inline std::vector<Bytes> split_access_units(const std::string& stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 4 < stream.size(); ++i)
        if (stream.compare(i, 4, std::string("\0\0\0\1", 4)) == 0 && (stream[i + 4] & 0x1f) == 9) starts.push_back(i);
    std::vector<Bytes> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        out.push_back(Bytes::copy_from(std::string_view(stream).substr(starts[k], end - starts[k])));
    }
    return out;
}

// Baseline profile, one keyframe at the start; none when ffmpeg fails.
inline std::optional<std::string> encode_clip(const std::string& dir, int width, int height, int frames, int fps) {
    std::string out = dir + "/clip.h264";
    std::string cmd = "/usr/bin/ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                      std::to_string(height) + ":rate=" + std::to_string(fps) + " -frames:v " +
                      std::to_string(frames) +
                      " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset ultrafast -tune zerolatency"
                      " -x264-params aud=1:keyint=" +
                      std::to_string(frames) + " -bsf:v h264_mp4toannexb -f h264 " + out;
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace nqw::test
