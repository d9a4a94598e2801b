#pragma once
// A one-request-at-a-time HTTP server on loopback for tests: records each
// request and answers with a scripted status and body, optionally late.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace nqw::test {

class LoopbackHttpServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };

    LoopbackHttpServer(int status, std::string body, std::chrono::milliseconds delay = {}, int max_requests = 4)
        : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          status_(status), body_(std::move(body)), delay_(delay) {
        thread_ = std::thread([this, max_requests] {
            for (int i = 0; i < max_requests && !stop_; ++i) {
                asio::ip::tcp::socket s(io_);
                std::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stop_) return;
                serve(s);
            }
        });
    }
    ~LoopbackHttpServer() {
        stop_ = true;
        std::error_code ec;
        // Wake a blocked accept with a throwaway connection.
        asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::vector<Request> requests() {
        std::lock_guard lock(m_);
        return requests_;
    }

private:
    void serve(asio::ip::tcp::socket& s) {
        std::error_code ec;
        asio::streambuf buf;
        std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string all(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        Request r{all.substr(0, n), all.substr(n)};
        std::size_t len = 0;
        if (auto p = r.head.find("Content-Length: "); p != std::string::npos) len = std::stoul(r.head.substr(p + 16));
        if (r.body.size() < len) {
            std::string more(len - r.body.size(), '\0');
            asio::read(s, asio::buffer(more), ec);
            r.body += more;
        }
        {
            std::lock_guard lock(m_);
            requests_.push_back(r);
        }
        auto until = std::chrono::steady_clock::now() + delay_;
        while (std::chrono::steady_clock::now() < until && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        asio::write(s, asio::buffer(reply), ec);
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    int status_;
    std::string body_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace nqw::test
