#pragma once

// The service's routes, free of HTTP plumbing: which exchange a method and path name, under which
// rate limit, where it runs, and the answers for unknown routes and wrong methods.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "note_api.hpp"
#include "rate_limiter.hpp"
#include "web_assets.hpp"

namespace quillbox::server {

// What a route does with a request: started on the connection's I/O thread with the request body,
// which it may take (a create frees it once read), it must not block there: what blocks (database
// work) goes to `offload`, which runs it on a database thread. It hands its answer to `done`, from
// whichever thread has it (a view's, from the store's writer once the view is on disk). An answer
// larger than a small one asks `reserve` for room in the in-flight budget before it changes anything.
using Exchange = std::move_only_function<void(std::string& body, Offload offload, Reservation reserve, ReplyDone done)>;

struct RoutedRequest {
    // What the log shows instead of the path, which may carry a note ID; "-" for no route.
    std::string_view label = "-";
    // Taken before the exchange runs.
    std::optional<RateKind> rate;
    // Answers that find no note count against the address's miss limit.
    bool counts_misses = false;
    // Empty when `refusal`, `immediate` or `page` answers.
    Exchange exchange;
    // How many times its body's size the exchange holds at its peak, all of it counted against the
    // in-flight budget: a create holds its body, which its content takes over, and whatever copies of
    // that content the store makes to write it.
    std::size_t body_copies = 1;
    std::optional<Reply> refusal;
    // An answer known without any database work, given on the spot.
    std::optional<Reply> immediate;
    // Given instead of the exchange's answer when that has not come `within` its start: for a probe,
    // which must answer even while every database thread is stuck.
    struct Fallback {
        std::chrono::milliseconds within;
        Reply reply;
    };
    std::optional<Fallback> fallback;
    // The methods of the route, for the Allow field of a 405.
    std::string allow;
    // A browser page or asset (GET or HEAD): answered from the embedded files, not by an exchange.
    std::optional<web::Asset> page;
};

// The path of a request target: its query, if any, is not part of it.
std::string_view path_of(std::string_view target);

// `target` is the request target as sent; its query, if any, is ignored.
RoutedRequest route_request(NoteApi& api, std::string_view method, std::string_view target);

}  // namespace quillbox::server
