#include "http_service.hpp"

#include <fmt/format.h>

#include <string>

namespace quillbox::server {
namespace {

Reply method_not_allowed(std::string_view method) {
    return error_reply(405, "METHOD_NOT_ALLOWED", fmt::format("Method {} is not allowed on this route", method));
}

// Where a route's handler runs.
enum class RunsOn {
    // During routing: an answer known without any database work, given on the spot.
    at_once,
    // On the connection's I/O thread, which it must not block: what blocks it offloads itself.
    io_thread,
    // On a database thread, where it may block.
    database,
    // Handed to the readiness probe's own thread, and answered by a fallback when the database is slow
    // to: a probe must answer even while every database thread is stuck.
    probe,
};

// What a handler is given: the note ID from the path (empty when the route has none); the body, which
// it may take; `offload`, on the I/O thread, for what blocks; `reserve`, for room in the budget before
// a large answer; and `done`, for its answer, from whichever thread has it.
struct Call {
    std::string_view id;
    std::string& body;
    Offload offload;
    Reservation reserve;
    ReplyDone done;
};

using Handler = void (*)(NoteApi& api, Call& call);

struct Route {
    std::string_view method;
    // The path, "{id}" standing for one segment (a note ID); also the route's label in the log and the
    // metrics, which therefore never show a note ID.
    std::string_view pattern;
    // Taken before the exchange runs.
    std::optional<RateKind> rate;
    // Answers that find no note count against the address's miss limit.
    bool counts_misses;
    RunsOn runs_on;
    Handler handler;
    // The store makes copies of the body to write it, which the in-flight budget counts as well.
    bool store_copies_body = false;
};

// An answer that blocked for: the body freed before it goes.
void answer(Call& call, Reply reply) {
    std::string().swap(call.body);
    call.done(std::move(reply));
}

void healthy(NoteApi&, Call& call) { call.done(Reply{200, R"({"status":"ok"})", {}}); }
void ready(NoteApi& api, Call& call) { api.readiness(std::move(call.done)); }
// Answered by the store once the note is on disk: no database thread waits for the commit.
void create(NoteApi& api, Call& call) { api.create_note(std::move(call.body), std::move(call.done)); }
void view(NoteApi& api, Call& call) { api.view_note(call.id, std::move(call.offload), std::move(call.reserve), std::move(call.done)); }
void remove(NoteApi& api, Call& call) { answer(call, api.delete_note(call.id, call.body)); }
void status(NoteApi& api, Call& call) { answer(call, api.note_status(call.id)); }
void report(NoteApi& api, Call& call) { answer(call, api.report_abuse(call.body)); }
void contact(NoteApi& api, Call& call) { answer(call, api.contact(call.body)); }

// Probes for load balancers and orchestrators are not rate-limited, and HEAD answers as GET does
// (neither changes anything). HEAD of a note must never count a view, so it is not served as GET.
constexpr Route kRoutes[] = {
    // method   pattern                       rate               misses  runs on            handler
    {"GET",     "/healthz",                   std::nullopt,      false,  RunsOn::at_once,   healthy},
    {"HEAD",    "/healthz",                   std::nullopt,      false,  RunsOn::at_once,   healthy},
    {"GET",     "/readyz",                    std::nullopt,      false,  RunsOn::probe,     ready},
    {"HEAD",    "/readyz",                    std::nullopt,      false,  RunsOn::probe,     ready},
    {"POST",    "/api/v1/notes",              RateKind::Create,  false,  RunsOn::database,  create, true},
    {"GET",     "/api/v1/notes/{id}",         std::nullopt,      true,   RunsOn::io_thread, view},
    {"DELETE",  "/api/v1/notes/{id}",         std::nullopt,      true,   RunsOn::database,  remove},
    {"GET",     "/api/v1/notes/{id}/status",  std::nullopt,      true,   RunsOn::database,  status},
    {"POST",    "/api/v1/reports",            RateKind::Report,  false,  RunsOn::database,  report},
    {"POST",    "/api/v1/contact",            RateKind::Contact, false,  RunsOn::database,  contact},
};

// A load balancer's probe times out after a few seconds, and a healthy database answers in
// milliseconds: a database slower than this is not ready.
constexpr std::chrono::milliseconds kReadinessBound{2000};

// The note ID `path` gives `pattern` (empty when the pattern has none), or none when it does not match.
std::optional<std::string_view> match(std::string_view pattern, std::string_view path) {
    constexpr std::string_view kId = "{id}";
    const std::size_t at = pattern.find(kId);
    if (at == std::string_view::npos) return path == pattern ? std::optional<std::string_view>("") : std::nullopt;
    const std::string_view before = pattern.substr(0, at);
    const std::string_view after = pattern.substr(at + kId.size());
    if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) return std::nullopt;
    const std::string_view id = path.substr(before.size(), path.size() - before.size() - after.size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return id;
}

// The exchange that runs `route`'s handler where the route says, with the note ID of the path.
Exchange exchange_of(NoteApi& api, const Route& route, std::string_view id) {
    if (route.runs_on == RunsOn::database) {
        // No answer there is larger than a small one, so none asks for room.
        return [&api, handler = route.handler, id = std::string(id)](std::string& body, Offload offload, Reservation,
                                                                     ReplyDone done) mutable {
            offload([&api, handler, id = std::move(id), body = std::move(body), done = std::move(done)]() mutable {
                Call call{id, body, {}, {}, std::move(done)};
                handler(api, call);
            });
        };
    }
    return [&api, handler = route.handler, id = std::string(id)](std::string& body, Offload offload, Reservation reserve,
                                                                 ReplyDone done) mutable {
        Call call{id, body, std::move(offload), std::move(reserve), std::move(done)};
        handler(api, call);
    };
}

// The routed request for `route`, which matched the request's method and path.
RoutedRequest routed_to(NoteApi& api, const Route& route, std::string_view id) {
    RoutedRequest routed;
    routed.label = route.pattern;
    routed.rate = route.rate;
    routed.counts_misses = route.counts_misses;
    if (route.store_copies_body) routed.body_copies = api.create_body_copies();
    if (route.runs_on == RunsOn::at_once) {
        std::string no_body;
        Call call{id, no_body, {}, {}, [&routed](Reply reply) { routed.immediate = std::move(reply); }};
        route.handler(api, call);
        return routed;
    }
    routed.exchange = exchange_of(api, route, id);
    if (route.runs_on == RunsOn::probe) {
        routed.fallback = RoutedRequest::Fallback{
            kReadinessBound, database_unavailable(fmt::format("readiness: the database did not answer within {} ms", kReadinessBound.count()))};
    }
    return routed;
}

RoutedRequest refused(std::string_view label, Reply reply, std::string allow = {}) {
    RoutedRequest routed;
    routed.label = label;
    routed.refusal = std::move(reply);
    routed.allow = std::move(allow);
    return routed;
}

// The methods the routes of `pattern` serve, for the Allow field of a 405.
std::string methods_of(std::string_view pattern) {
    std::string methods;
    for (const Route& route : kRoutes) {
        if (route.pattern != pattern) continue;
        if (!methods.empty()) methods += ", ";
        methods += route.method;
    }
    return methods;
}

// The embedded pages and assets answer every path no route has.
RoutedRequest routed_to_page(std::string_view method, std::string_view path) {
    std::optional<web::Asset> asset = web::find_asset(path);
    if (!asset) return refused("-", error_reply(404, "NOT_FOUND", "No such route"));
    if (method != "GET" && method != "HEAD") return refused("page", method_not_allowed(method), "GET, HEAD");
    RoutedRequest routed;
    routed.label = "page";
    routed.page = std::move(asset);
    return routed;
}

}  // namespace

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

RoutedRequest route_request(NoteApi& api, std::string_view method, std::string_view target) {
    const std::string_view path = path_of(target);
    for (const Route& route : kRoutes) {
        const std::optional<std::string_view> id = match(route.pattern, path);
        if (!id) continue;
        for (const Route& served : kRoutes) {
            if (served.pattern == route.pattern && served.method == method) return routed_to(api, served, *id);
        }
        return refused(route.pattern, method_not_allowed(method), methods_of(route.pattern));
    }
    return routed_to_page(method, path);
}

}  // namespace quillbox::server
