#pragma once

// What every request target checks of the service's verdict on a record that read: a refusal
// carries a code and a message for the client.

#include <cstdlib>
#include <optional>

#include "request_checks.hpp"

namespace quillbox::fuzz {

inline void check_rejection(const std::optional<server::Rejection>& rejection) {
    if (rejection && (rejection->code.empty() || rejection->message.empty())) std::abort();
}

}  // namespace quillbox::fuzz
