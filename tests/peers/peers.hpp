#pragma once

// Drives the loopback peers of this directory from C++ tests: the scripted HTTP peer (plain or
// TLS), tinyproxy, and openssl for test certificates. Every process started here is stopped
// when its owner goes out of scope, and dies with the test process should that crash.
//
// Needs the compile definitions QUILLBOX_PYTHON3, QUILLBOX_OPENSSL and QUILLBOX_TINYPROXY (paths of
// the tools), QUILLBOX_TEST_ROOT_CERT and QUILLBOX_TEST_ROOT_KEY (from linking the trusted roots
// with the test root) and the environment variable QUILLBOX_TEST_DATA (the tests/ directory).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sodium.h>

#include "../support/temporary_directory.hpp"

namespace quillbox::peers {

inline std::filesystem::path peers_directory() {
    const char* data = std::getenv("QUILLBOX_TEST_DATA");
    if (data == nullptr) throw std::runtime_error("QUILLBOX_TEST_DATA is not set: run the tests through ctest");
    return std::filesystem::path(data) / "peers";
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

using test_support::TemporaryDirectory;

// A child process whose standard output the test reads; its other streams are the test's own.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        std::vector<char*> arguments;
        for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(pipe_ends[1], STDOUT_FILENO);
            execv(arguments[0], arguments.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        output_ = pipe_ends[0];
        if (pid_ < 0) {
            close(output_);
            throw std::runtime_error("fork failed");
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output, without its line break.
    std::string read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        char byte = 0;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait_for{output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&wait_for, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("no line from " + std::to_string(pid_) + " in time");
            }
            if (read(output_, &byte, 1) != 1) throw std::runtime_error("the child process ended early");
            if (byte == '\n') return line;
            line.push_back(byte);
        }
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

// Runs a tool to its end with no input; returns its exit status.
inline int run_tool(const std::vector<std::string>& argv) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Certificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// The root that test builds trust in addition to the standard ones.
inline Certificate test_root() { return {QUILLBOX_TEST_ROOT_CERT, QUILLBOX_TEST_ROOT_KEY}; }

// Makes a P-256 server certificate valid for `subject_alt_names` (e.g. "IP:127.0.0.1"), signed by
// `issuer`, or self-signed without one.
inline Certificate make_certificate(const std::filesystem::path& directory, std::string_view name,
                                    std::string_view subject_alt_names, const std::optional<Certificate>& issuer) {
    Certificate made{directory / (std::string(name) + ".pem"), directory / (std::string(name) + ".key")};
    std::vector<std::string> command = {
        QUILLBOX_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=" + std::string(name), "-addext", "subjectAltName=" + std::string(subject_alt_names),
        "-keyout", made.key.string(), "-out", made.certificate.string()};
    if (issuer) {
        command.insert(command.end(), {"-CA", issuer->certificate.string(), "-CAkey", issuer->key.string()});
    }
    if (run_tool(command) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
}

struct CapturedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

inline std::string decode_base64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("bad base64 in a capture");
    }
    bytes.resize(length);
    return bytes;
}

// The scripted HTTP peer (scripted_peer.py) on a free loopback port, answering from a JSON
// script; see the script's documentation for the entries.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string_view script, const std::optional<Certificate>& tls = std::nullopt)
        : scheme_(tls ? "https" : "http") {
        write_file(directory_.path() / "script.json", script);
        std::vector<std::string> command = {QUILLBOX_PYTHON3, (peers_directory() / "scripted_peer.py").string(),
                                            (directory_.path() / "script.json").string(), capture_path().string(),
                                            "--timeout", "60"};
        if (tls) command.insert(command.end(), {"--tls", tls->certificate.string(), tls->key.string()});
        process_.emplace(command);
        port_ = std::stoi(process_->read_line(std::chrono::seconds(10)));
    }

    int port() const noexcept { return port_; }
    // "http://127.0.0.1:PORT", or https for a TLS peer.
    std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

    // Every request received so far, in order.
    std::vector<CapturedRequest> requests() const {
        std::vector<CapturedRequest> requests;
        if (!std::filesystem::exists(capture_path())) return requests;
        std::istringstream lines(read_file(capture_path()));
        for (std::string line; std::getline(lines, line);) {
            const boost::json::object record = boost::json::parse(line).as_object();
            CapturedRequest& request = requests.emplace_back();
            request.method = record.at("method").as_string();
            request.target = record.at("target").as_string();
            for (const auto& pair : record.at("headers").as_array()) {
                const auto& name_and_value = pair.as_array();
                request.headers.emplace_back(name_and_value.at(0).as_string(), name_and_value.at(1).as_string());
            }
            request.body = decode_base64(record.at("body_base64").as_string());
        }
        return requests;
    }

private:
    std::filesystem::path capture_path() const { return directory_.path() / "capture.jsonl"; }

    TemporaryDirectory directory_;
    std::string scheme_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

// A real tinyproxy (through tinyproxy_peer.py) on a free loopback port.
class Tinyproxy {
public:
    Tinyproxy()
        : process_({QUILLBOX_PYTHON3, (peers_directory() / "tinyproxy_peer.py").string(), "--tinyproxy",
                    QUILLBOX_TINYPROXY, "--timeout", "60"}),
          port_(std::stoi(process_.read_line(std::chrono::seconds(10)))) {}

    // "http://127.0.0.1:PORT".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    ChildProcess process_;
    int port_;
};

}  // namespace quillbox::peers
