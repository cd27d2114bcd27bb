#include "http_service.hpp"

#include <fmt/format.h>

#include <string>

#include "web_assets.hpp"

namespace quillbox::server {
namespace {

constexpr std::string_view kNotesPath = "/api/v1/notes";
constexpr std::string_view kNotePrefix = "/api/v1/notes/";
// A load balancer's probe times out after a few seconds, and a healthy database answers in
// milliseconds: a database slower than this is not ready.
constexpr std::chrono::milliseconds kReadinessBound{2000};

Reply method_not_allowed(std::string_view method) {
    return error_reply(405, "METHOD_NOT_ALLOWED", fmt::format("Method {} is not allowed on this route", method));
}

RoutedRequest refused(std::string_view label, Reply reply, std::string allow = {}) {
    RoutedRequest routed;
    routed.label = label;
    routed.refusal = std::move(reply);
    routed.allow = std::move(allow);
    return routed;
}

// An exchange that runs offloaded, with the body, and hands its answer to `done` from there or later.
Exchange offloaded(std::move_only_function<void(std::string& body, ReplyDone done)> exchange) {
    return [exchange = std::move(exchange)](std::string& body, Offload offload, Reservation, ReplyDone done) mutable {
        offload([exchange = std::move(exchange), body = std::move(body), done = std::move(done)]() mutable {
            exchange(body, std::move(done));
        });
    };
}

// An exchange that blocks for its answer: offloaded, with the body freed before the answer goes.
Exchange answering(std::move_only_function<Reply(std::string&)> exchange) {
    return offloaded([exchange = std::move(exchange)](std::string& body, ReplyDone done) mutable {
        Reply reply = exchange(body);
        std::string().swap(body);
        done(std::move(reply));
    });
}

// A route serving one method with one exchange.
RoutedRequest single(std::string_view method, std::string_view label, std::string_view served, std::optional<RateKind> rate,
                     Exchange exchange) {
    if (method != served) return refused(label, method_not_allowed(method), std::string(served));
    RoutedRequest routed;
    routed.label = label;
    routed.rate = rate;
    routed.exchange = std::move(exchange);
    return routed;
}

}  // namespace

RoutedRequest route_request(NoteApi& api, std::string_view method, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    // Probes for load balancers and orchestrators: neither is rate-limited, and HEAD answers as GET
    // does (neither changes anything).
    if (path == "/healthz" || path == "/readyz") {
        const std::string_view label = path == "/healthz" ? "/healthz" : "/readyz";
        if (method != "GET" && method != "HEAD") return refused(label, method_not_allowed(method), "GET, HEAD");
        RoutedRequest routed;
        routed.label = label;
        if (label == "/healthz") {
            // The process answers: nothing more is asked, so a slow database does not fail it.
            routed.immediate = Reply{200, R"({"status":"ok"})", {}};
        } else {
            // Not offloaded: the probe has a thread of its own, and the fallback answers a database
            // that is slow to.
            routed.exchange = [&api](std::string&, Offload, Reservation, ReplyDone done) { api.readiness(std::move(done)); };
            routed.fallback = RoutedRequest::Fallback{
                kReadinessBound,
                database_unavailable(fmt::format("readiness: the database did not answer within {} ms", kReadinessBound.count()))};
        }
        return routed;
    }
    if (path == kNotesPath) {
        // Answered by the store once the note is on disk: no database thread waits for the commit.
        RoutedRequest routed =
            single(method, kNotesPath, "POST", RateKind::Create,
                   offloaded([&api](std::string& body, ReplyDone done) { api.create_note(std::move(body), std::move(done)); }));
        routed.body_copies = api.create_body_copies();
        return routed;
    }
    // Labels are literals: the log line is written after the request's own text is gone.
    if (path == "/api/v1/reports") {
        return single(method, "/api/v1/reports", "POST", RateKind::Report,
                      answering([&api](std::string_view body) { return api.report_abuse(body); }));
    }
    if (path == "/api/v1/contact") {
        return single(method, "/api/v1/contact", "POST", RateKind::Contact,
                      answering([&api](std::string_view body) { return api.contact(body); }));
    }
    constexpr std::string_view kStatusSuffix = "/status";
    if (path.starts_with(kNotePrefix) && path.ends_with(kStatusSuffix) &&
        path.size() > kNotePrefix.size() + kStatusSuffix.size() &&
        path.find('/', kNotePrefix.size()) == path.size() - kStatusSuffix.size()) {
        constexpr std::string_view label = "/api/v1/notes/{id}/status";
        std::string id(path.substr(kNotePrefix.size(), path.size() - kNotePrefix.size() - kStatusSuffix.size()));
        RoutedRequest routed = single(method, label, "GET", std::nullopt,
                                      answering([&api, id = std::move(id)](std::string_view) { return api.note_status(id); }));
        routed.counts_misses = true;
        return routed;
    }
    if (path.starts_with(kNotePrefix) && path.size() > kNotePrefix.size() && path.find('/', kNotePrefix.size()) == std::string_view::npos) {
        constexpr std::string_view label = "/api/v1/notes/{id}";
        std::string id(path.substr(kNotePrefix.size()));
        RoutedRequest routed;
        routed.label = label;
        routed.counts_misses = true;
        // HEAD must never count a view, so it is not served as GET.
        if (method == "GET") {
            routed.exchange = [&api, id = std::move(id)](std::string&, Offload offload, Reservation reserve, ReplyDone done) {
                api.view_note(id, std::move(offload), std::move(reserve), std::move(done));
            };
        } else if (method == "DELETE") {
            routed.exchange = answering([&api, id = std::move(id)](std::string_view body) { return api.delete_note(id, body); });
        } else {
            return refused(label, method_not_allowed(method), "GET, DELETE");
        }
        return routed;
    }
    if (web::find_asset(path)) {
        if (method != "GET" && method != "HEAD") return refused("page", method_not_allowed(method), "GET, HEAD");
        RoutedRequest routed;
        routed.label = "page";
        routed.page = true;
        return routed;
    }
    return refused("-", error_reply(404, "NOT_FOUND", "No such route"));
}

}  // namespace quillbox::server
