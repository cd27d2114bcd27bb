// The create check's messages name the lifetimes and view limits literally; these cases tie each
// message and the check to the values the client shares with the service.
#include "request_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace quillbox::server {
namespace {

// A request every other check accepts: a 16-byte salt, a 24-byte nonce and a tag's worth of content.
models::CreateNoteRequest sealed_request() {
    models::CreateNoteRequest request;
    request.encrypted_content = "AAAAAAAAAAAAAAAAAAAAAA==";
    request.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
    request.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    return request;
}

struct ChoiceCase {
    std::string_view code;
    std::string_view member;
    std::vector<std::int64_t> allowed;
    std::function<void(models::CreateNoteRequest&, std::int64_t)> choose;
};

std::vector<ChoiceCase> choice_cases() {
    return {
        {"INVALID_EXPIRY", "expires_in_days",
         {std::begin(models::allowed_expiry_days), std::end(models::allowed_expiry_days)},
         [](models::CreateNoteRequest& request, std::int64_t days) {
             request.expires_in_days = static_cast<std::uint32_t>(days);
         }},
        {"INVALID_MAX_VIEWS", "max_views",
         {std::begin(models::allowed_max_views), std::end(models::allowed_max_views)},
         [](models::CreateNoteRequest& request, std::int64_t views) {
             request.max_views = static_cast<std::int32_t>(views);
         }},
    };
}

// "expires_in_days must be null, 1, 3, 7 or 30" for the allowed values {1, 3, 7, 30}.
std::string expected_message(const ChoiceCase& choice) {
    const std::span<const std::int64_t> allowed(choice.allowed);
    return fmt::format("{} must be null, {} or {}", choice.member, fmt::join(allowed.first(allowed.size() - 1), ", "),
                       allowed.back());
}

TEST(CreateChoiceChecks, AcceptNullAndEveryAllowedValue) {
    ASSERT_EQ(check_create_note(sealed_request()), std::nullopt);
    for (const auto& choice : choice_cases()) {
        for (const std::int64_t value : choice.allowed) {
            auto request = sealed_request();
            choice.choose(request, value);
            EXPECT_EQ(check_create_note(request), std::nullopt) << choice.member << " " << value;
        }
    }
}

TEST(CreateChoiceChecks, RefuseEveryOtherValueNamingTheAllowedOnes) {
    for (const auto& choice : choice_cases()) {
        const Rejection expected{std::string(choice.code), expected_message(choice)};
        for (std::int64_t value = 0; value <= choice.allowed.back() + 1; ++value) {
            if (std::ranges::find(choice.allowed, value) != choice.allowed.end()) continue;
            auto request = sealed_request();
            choice.choose(request, value);
            EXPECT_EQ(check_create_note(request), expected) << choice.member << " " << value;
        }
    }
}

}  // namespace
}  // namespace quillbox::server
