#pragma once

// The service's HTTP/1.1 server: a few I/O threads serve every connection asynchronously, within the
// bounds of HttpLimits, and start each exchange, which offloads what blocks to a pool of database
// threads. The HTTP machinery stays inside http_server.cpp, which is slow to compile.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "http_limits.hpp"
#include "listen_address.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "note_api.hpp"

namespace quillbox::server {

struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
};

// What the operator's status line shows.
struct HttpFigures {
    std::size_t open_connections = 0;
    std::size_t body_bytes_held = 0;
    std::size_t peak_body_bytes_held = 0;
};

class HttpServer {
public:
    // Loads the TLS files, if any, and binds `address`, and `metrics_address` if given (plain HTTP,
    // GET /metrics only); serving starts with run().
    static Result<std::unique_ptr<HttpServer>> bind(NoteApi& api, const HttpLimits& limits, LogSink log,
                                                    const ListenAddress& address, const std::optional<TlsFiles>& tls,
                                                    const std::optional<ListenAddress>& metrics_address = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port (the system's pick for port 0).
    int port() const;

    // Serves until stop() and the shutdown after it are done. False when requests still waiting for
    // the database were abandoned at the shutdown's bound: their threads still use this server and the
    // store, so the caller must end the process without destroying either.
    bool run();
    // Stops accepting, closes connections that have no request in progress, lets the others finish
    // within the shutdown timeout and then closes them too. Callable from any thread, at any time,
    // also before run().
    void stop();

    HttpFigures figures() const;

    bool serves_tls() const;
    // Loads the TLS certificate and key again from their files, for the handshakes that follow:
    // connections already open keep the pair they started with. On failure the pair in use stays.
    Result<void> reload_tls();

    // The metrics listener's bound port, if it has one.
    std::optional<int> metrics_port() const;
    // Counted whether or not a listener serves them.
    ServiceMetrics& metrics();

    struct State;

private:
    explicit HttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quillbox::server
