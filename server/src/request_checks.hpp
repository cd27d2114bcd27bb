#pragma once

// The service's checks of request records that decoded, each failing with a stable code and a
// message for the client (answered with status 400).

#include <quillbox/app/models.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quillbox::server {

inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t nonce_bytes = 24;
// The Poly1305 tag alone: anything shorter cannot be a sealed note.
inline constexpr std::size_t min_sealed_bytes = 16;
inline constexpr std::uint32_t allowed_expiry_days[] = {1, 3, 7, 30};
inline constexpr std::int32_t allowed_max_views[] = {1, 3, 5};

struct Rejection {
    std::string code;
    std::string message;
    bool operator==(const Rejection&) const = default;
};

std::optional<Rejection> check_create_note(const models::CreateNoteRequest& request);
std::optional<Rejection> check_abuse_report(const models::AbuseReportRequest& request);
std::optional<Rejection> check_contact(const models::ContactRequest& request);

}  // namespace quillbox::server
