/*
 * Makes keys and certificates in a temporary directory and runs the Python mock router on them.
 * TestPki comes first and must outlive MockRouter, which gets its file paths and keeps the request
 * log in the same directory. Tests check ok() and then port(), choose the router's behaviour
 * through the path in url(), and read back what it received with requests().
 */
#pragma once
// The loopback mock router of tests/peers as a child process, with a
// throw-away CA, a certificate for localhost and P-256 device keys made with
// the openssl tool at test time.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/port_child.hpp"
#include "core/base64.hpp"

namespace nqw::router::test {

// public_pem is the path of a key file, which the router opens, while qzv_config is the JSON text
// itself, handed to the client under test.
struct Device {
    std::string client_id;
    std::string public_pem;
    std::string qzv_config;  // clientId, hostname, privateKey
};

class TestPki {
public:
    explicit TestPki(int devices) {
        // mkdtemp writes the final name into this buffer, so it must be a writable array. If it
        // fails, dir_ stays empty and ok_ stays false.
        char tmpl[] = "/tmp/nqw-router-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::string d = dir_.string();
        std::string cmd =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout ca.key -out ca.pem -days 1 -subj /CN=nqw-router-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout srv.key -out srv.csr -subj /CN=localhost >/dev/null 2>&1 && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            "-out srv.pem -days 1 -extfile ext.cnf >/dev/null 2>&1";
        for (int i = 0; i < devices; ++i) {
            std::string n = "dev" + std::to_string(i);
            // Each device key is written three ways: PEM as the source, PKCS#8 DER for the
            // client's configuration and a public PEM for the router.
            cmd += " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + n +
                   ".pem >/dev/null 2>&1 && openssl pkcs8 -topk8 -nocrypt -in " + n + ".pem -outform DER -out " + n +
                   ".der && openssl pkey -in " + n + ".pem -pubout -out " + n + ".pub";
        }
        ok_ = std::system(cmd.c_str()) == 0;
        // After a failed command devices_ stays empty, so callers must test ok() before they index
        // it.
        for (int i = 0; ok_ && i < devices; ++i) {
            std::string n = "dev" + std::to_string(i);
            std::ifstream in(dir_ / (n + ".der"), std::ios::binary);
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string id_raw = "device-" + std::to_string(i) + "-identity";
            Device dev;
            // Unpadded encoding leaves no "=" in the id, so the "id=path" argument built for the
            // router has a single separator before the path.
            dev.client_id = core::encode_base64(id_raw, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded);
            dev.public_pem = (dir_ / (n + ".pub")).string();
            dev.qzv_config = nlohmann::json{{"clientId", dev.client_id},
                                            {"hostname", "router.example"},
                                            {"privateKey", core::encode_base64(der, core::Base64Alphabet::UrlSafe, core::Base64Padding::Unpadded)}}
                                 .dump();
            devices_.push_back(std::move(dev));
        }
    }
    ~TestPki() {
        // The error_code overload reports a failed removal without throwing, which matters inside
        // a destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "srv.pem").string(); }
    std::string key() const { return (dir_ / "srv.key").string(); }
    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<Device>& devices() const { return devices_; }

private:
    std::filesystem::path dir_;
    bool ok_ = false;
    std::vector<Device> devices_;
};

class MockRouter {
public:
    MockRouter(const TestPki& pki, const std::string& turn_secret = "turn-shared-secret")
        : log_((pki.dir() / "requests.jsonl").string()), child_(args(pki, log_, turn_secret)) {}
    int port() const { return child_.port(); }
    // Base URL whose signed calls answer as `mode`.
    std::string url(const std::string& mode = "ok") const {
        // Uses the name localhost because the certificate covers it.
        return "https://localhost:" + std::to_string(port()) + "/mode/" + mode;
    }
    // Every request received so far, in order.
    std::vector<nlohmann::json> requests() const {
        // Reads the whole log again on each call. A file that does not exist yet gives an empty
        // list, and a line that is not valid JSON throws.
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    static std::vector<std::string> args(const TestPki& pki, const std::string& log, const std::string& turn_secret) {
        // NQW_PEERS_DIR must be a string literal, since it is joined to the script name at compile
        // time. The router is given a limit of 600 seconds.
        std::vector<std::string> a = {"/usr/bin/python3", NQW_PEERS_DIR "/mock_router.py", "--cert", pki.cert(),
                                      "--key", pki.key(), "--log", log, "--turn-secret", turn_secret,
                                      "--max-seconds", "600"};
        for (const auto& d : pki.devices()) a.insert(a.end(), {"--client", d.client_id + "=" + d.public_pem});
        return a;
    }

    std::string log_;  // before child_: the child is given its path
    nqw::test::PortChild child_;
};

}  // namespace nqw::router::test
