#pragma once

// A small blocking HTTP/1.1 client for the service's tests: one kept-alive loopback connection,
// Content-Length bodies, every wait bounded so that a hanging service fails a test instead of
// stalling it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillbox::server::test {

struct CaseInsensitiveLess {
    bool operator()(const std::string& left, const std::string& right) const { return strcasecmp(left.c_str(), right.c_str()) < 0; }
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Answer {
    int status = 0;
    std::string body;
    Headers headers;
};

class TestClient {
public:
    explicit TestClient(int port, std::string source = "127.0.0.1") : port_(port), source_(std::move(source)) {}
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    TestClient(TestClient&& other) noexcept
        : port_(other.port_), source_(std::move(other.source_)), socket_(std::exchange(other.socket_, -1)) {}
    ~TestClient() { disconnect(); }

    // One request; a body, when given, is sent with `content_type`. Reconnects when the service closed
    // the previous connection.
    std::expected<Answer, std::string> request(const std::string& method, const std::string& path,
                                               const std::optional<std::string>& body = std::nullopt,
                                               const std::string& content_type = "application/json") {
        if (socket_ < 0 && !connect_socket()) return std::unexpected("cannot connect");
        std::string message = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (body) message += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
        message += "\r\n";
        if (body) message += *body;
        if (!send_all(message)) {
            // A kept-alive connection the service has just closed: one fresh attempt.
            disconnect();
            if (!connect_socket() || !send_all(message)) return std::unexpected("cannot send");
        }
        // An answer to HEAD announces a length but carries no body.
        auto answer = read_answer(method != "HEAD");
        if (!answer) disconnect();
        return answer;
    }
    std::expected<Answer, std::string> get(const std::string& path) { return request("GET", path); }
    std::expected<Answer, std::string> post(const std::string& path, const std::string& body) { return request("POST", path, body); }

private:
    static constexpr int kWaitMilliseconds = 10'000;

    bool connect_socket() {
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int yes = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            disconnect();
            return false;
        }
        return true;
    }
    void disconnect() {
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        pending_.clear();
    }
    bool send_all(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t count = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }
    // Appends what arrives within the wait; false on close, error or silence.
    bool receive_more() {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, kWaitMilliseconds) != 1) return false;
        char buffer[65536];
        const ssize_t count = recv(socket_, buffer, sizeof(buffer), 0);
        if (count <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    std::expected<Answer, std::string> read_answer(bool with_body) {
        std::size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!receive_more()) return std::unexpected("no answer");
        }
        Answer answer;
        const std::string head = pending_.substr(0, head_end);
        pending_.erase(0, head_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::unexpected("bad status line: " + status_line);
        answer.status = std::stoi(status_line.substr(9, 3));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const auto value = line.find_first_not_of(' ', colon + 1);
            answer.headers.emplace(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
        }
        const auto length = answer.headers.find("Content-Length");
        const std::size_t size = length == answer.headers.end() || !with_body ? 0 : std::stoul(length->second);
        while (pending_.size() < size) {
            if (!receive_more()) return std::unexpected("answer cut short");
        }
        answer.body = pending_.substr(0, size);
        pending_.erase(0, size);
        const auto connection = answer.headers.find("Connection");
        if (connection != answer.headers.end() && strcasecmp(connection->second.c_str(), "close") == 0) disconnect();
        return answer;
    }

    int port_;
    std::string source_;
    int socket_ = -1;
    std::string pending_;
};

}  // namespace quillbox::server::test
