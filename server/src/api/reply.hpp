#pragma once

// What an exchange answers: a status and a JSON body. Apart from the exchanges, so that the HTTP
// layer's own refusals (framing, limits) answer in the same form without knowing the exchanges.

#include <functional>
#include <string>
#include <string_view>

namespace quillbox::server {

// What an answer refuses, for the layer that sends it, which acts on it beyond the status: a missing
// note counts against the address's lookup limit, a full store is counted, and a service that cannot
// serve for now tells the client when to try again. Decided where the answer is made.
enum class Refused { nothing, note_missing, storage_full, try_later };

// Whether the database failed the exchange, for the operator's figures: it could not serve for now
// (answered 503), or it answered with an error (answered 500).
enum class DatabaseFault { none, unavailable, failed };

struct Reply {
    int status = 0;
    // A JSON document, or empty for 204.
    std::string body;
    // For the operator's log only, never sent: what went wrong inside when status is 500.
    std::string fault;
    Refused refused = Refused::nothing;
    DatabaseFault database_fault = DatabaseFault::none;
};

// Receives an answer made on another thread; must not throw.
using ReplyDone = std::move_only_function<void(Reply)>;

// An `ApiError` answer.
Reply error_reply(int status, std::string_view code, std::string_view message, Refused refused = Refused::nothing);
// The answer when the database cannot serve for now; `fault` says why, for the log.
Reply database_unavailable(std::string fault);

// Every answer goes out through here: `body` must be valid UTF-8, else the answer is a 500 saying so.
Reply json_reply(int status, std::string body);

}  // namespace quillbox::server
