#include "http_service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web_pages.hpp"

namespace quillbox::server {
namespace {

using Clock = std::chrono::steady_clock;
using Action = std::function<Reply(const httplib::Request&)>;

constexpr std::string_view kNoRoute = "-";
constexpr std::size_t kWorkerThreads = 64;
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

struct Route {
    // A regular expression over the whole path; the note ID is its first group.
    const char* pattern;
    // What the log shows instead of the path, which may carry a note ID.
    std::string_view label;
    std::vector<std::pair<std::string_view, Action>> actions;
};

// What the log line of the request being served needs to know. httplib serves a connection's
// requests one after another on one worker thread and calls the logger on that thread, so the
// request in progress is the thread's own.
struct RequestContext {
    std::optional<Clock::time_point> started;
    std::string_view route = kNoRoute;
    std::string fault;
};

thread_local RequestContext current_request;

void start_request() {
    current_request = RequestContext{};
    current_request.started = Clock::now();
}

void answer(Reply reply, httplib::Response& response) {
    response.status = reply.status;
    response.set_header(std::string(api_cache_control.first), std::string(api_cache_control.second));
    if (!reply.body.empty()) {
        response.body = std::move(reply.body);
        response.set_header("Content-Type", "application/json");
    }
    if (!reply.fault.empty()) current_request.fault = std::move(reply.fault);
}

// The answer for an error that no route handler produced: httplib's own refusals and unknown routes.
Reply unrouted_error(int status, std::size_t max_body_bytes) {
    switch (status) {
        case 404: return error_reply(404, "NOT_FOUND", "No such route");
        case 413:
            return error_reply(413, "PAYLOAD_TOO_LARGE",
                               fmt::format("Request body is larger than the limit of {} bytes", max_body_bytes));
        case 414: return error_reply(414, "URI_TOO_LONG", "Request URI is too long");
        default: break;
    }
    if (status >= 500) return error_reply(status, "INTERNAL_ERROR", "Internal server error");
    return error_reply(status, "BAD_REQUEST", "Malformed HTTP request");
}

Reply method_not_allowed(std::string_view method) {
    return error_reply(405, "METHOD_NOT_ALLOWED", fmt::format("Method {} is not allowed on this route", method));
}

// The method as sent, if it is a plain token; a request line httplib refused may carry anything.
std::string_view loggable_method(const std::string& method) {
    const bool plain = !method.empty() && method.size() <= 16 &&
                       std::ranges::all_of(method, [](char character) { return character >= 'A' && character <= 'Z'; });
    return plain ? std::string_view(method) : std::string_view("-");
}

std::string log_line(const httplib::Request& request, const httplib::Response& response) {
    const std::string duration =
        current_request.started
            ? fmt::format("{:.3f}ms",
                          std::chrono::duration<double, std::milli>(Clock::now() - *current_request.started).count())
            : std::string("-");
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%SZ} {} {} {} {}", fmt::gmtime(std::time(nullptr)),
                                   loggable_method(request.method), current_request.route, response.status, duration);
    if (!current_request.fault.empty()) line.append(" fault: ").append(current_request.fault);
    return line;
}

// A body-bearing request whose body has no announced end: httplib would wait for the connection to
// close (or time out) before routing it.
bool lacks_length(const httplib::Request& request) {
    const bool carries_body = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!carries_body || request.has_header("Content-Length")) return false;
    std::string encoding = request.get_header_value("Transfer-Encoding");
    std::ranges::transform(encoding, encoding.begin(), [](unsigned char character) { return std::tolower(character); });
    return encoding.find("chunked") == std::string::npos;
}

void on_method(httplib::Server& server, std::string_view method, const char* pattern, httplib::Server::Handler handler) {
    if (method == "GET") server.Get(pattern, std::move(handler));
    if (method == "POST") server.Post(pattern, std::move(handler));
    if (method == "PUT") server.Put(pattern, std::move(handler));
    if (method == "PATCH") server.Patch(pattern, std::move(handler));
    if (method == "DELETE") server.Delete(pattern, std::move(handler));
    if (method == "OPTIONS") server.Options(pattern, std::move(handler));
}

// Every method httplib routes gets a handler on every route, so that a known route with a method it
// does not serve answers 405 rather than httplib's 404.
void install_route(httplib::Server& server, const Route& route) {
    std::string allowed;
    for (const auto& [method, action] : route.actions) {
        allowed.append(allowed.empty() ? "" : ", ").append(method);
    }
    for (std::string_view method : kMethods) {
        const auto entry = std::ranges::find(route.actions, method, &std::pair<std::string_view, Action>::first);
        Action action = entry == route.actions.end() ? Action() : entry->second;
        on_method(server, method, route.pattern,
                  [label = route.label, allowed, action](const httplib::Request& request, httplib::Response& response) {
                      current_request.route = label;
                      // HEAD reaches the GET handlers, and must never count a view.
                      if (!action || request.method == "HEAD") {
                          answer(method_not_allowed(request.method), response);
                          response.set_header("Allow", allowed);
                          return;
                      }
                      answer(action(request), response);
                  });
    }
}

// SO_REUSEADDR, so that a restarted service can bind at once; not httplib's default SO_REUSEPORT,
// which would let a second service on the same port silently take half of the connections.
void reuse_address_only(socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

LogSink standard_error_log() {
    return [](std::string_view line) {
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
}

void install_service(httplib::Server& server, NoteApi& api, const HttpSettings& settings) {
    const Route routes[] = {
        {"/api/v1/notes", "/api/v1/notes",
         {{"POST", [&api](const httplib::Request& request) { return api.create_note(request.body); }}}},
        {"/api/v1/notes/([^/]+)", "/api/v1/notes/{id}",
         {{"GET", [&api](const httplib::Request& request) { return api.view_note(request.matches[1].str()); }},
          {"DELETE", [&api](const httplib::Request& request) {
               return api.delete_note(request.matches[1].str(), request.body);
           }}}},
        {"/api/v1/notes/([^/]+)/status", "/api/v1/notes/{id}/status",
         {{"GET", [&api](const httplib::Request& request) { return api.note_status(request.matches[1].str()); }}}},
        {"/api/v1/reports", "/api/v1/reports",
         {{"POST", [&api](const httplib::Request& request) { return api.report_abuse(request.body); }}}},
        {"/api/v1/contact", "/api/v1/contact",
         {{"POST", [&api](const httplib::Request& request) { return api.contact(request.body); }}}},
    };
    for (const Route& route : routes) install_route(server, route);
    // The browser pages: the create page at the root, the view page for every note, hashed assets.
    server.Get("/+|/+view/[^/]+|/+assets/[^/]+", [](const httplib::Request& request, httplib::Response& response) {
        current_request.route = "page";
        auto page = page_answer(request.path, request.get_header_value("If-None-Match"));
        if (!page) {
            answer(error_reply(404, "NOT_FOUND", "No such route"), response);
            return;
        }
        response.status = page->status;
        for (const auto& [name, value] : page->headers) response.set_header(std::string(name), std::string(value));
        if (!page->body.empty()) {
            const auto content_type = std::ranges::find(page->headers, std::string_view("Content-Type"),
                                                        &std::pair<std::string_view, std::string_view>::first);
            response.set_content(page->body.data(), page->body.size(), std::string(content_type->second));
        }
    });

    const std::size_t max_body_bytes = settings.max_body_bytes;
    server.set_payload_max_length(max_body_bytes);
    server.set_socket_options(reuse_address_only);
    // httplib writes the head and the body of an answer separately: with Nagle's algorithm the body
    // would wait for the client's delayed ACK, some 40 ms per request.
    server.set_tcp_nodelay(true);
    // httplib closes a kept-alive connection after five requests by default; a client that sends
    // many (a load test, a proxy in front) should not pay for a new connection every fifth one.
    server.set_keep_alive_max_count(100);
    // A worker stays with its connection while it is kept alive, so the pool bounds the clients
    // served at once; database work is serialised anyway, and an idle worker costs only its stack.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        start_request();
        if (!lacks_length(request)) return httplib::Server::HandlerResponse::Unhandled;
        answer(error_reply(411, "LENGTH_REQUIRED", "A request body needs a Content-Length"), response);
        return httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" learns of an oversized body before sending it.
    server.set_expect_100_continue_handler([max_body_bytes](const httplib::Request& request, httplib::Response& response) {
        start_request();
        if (request.get_header_value<std::uint64_t>("Content-Length") > max_body_bytes) {
            response.status = 413;
            return 413;
        }
        return 100;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [max_body_bytes](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            answer(unrouted_error(response.status, max_body_bytes), response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        Reply reply = error_reply(500, "INTERNAL_ERROR", "Internal server error");
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& exception) {
            reply.fault = fmt::format("exception: {}", exception.what());
        } catch (...) {
            reply.fault = "exception of an unknown type";
        }
        answer(std::move(reply), response);
    });
    server.set_logger([log = settings.log](const httplib::Request& request, const httplib::Response& response) {
        log(log_line(request, response));
        current_request = RequestContext{};
    });
}

}  // namespace quillbox::server
