#pragma once

#include <string>
#include <string_view>

namespace quillbox {

// The reason phrase that the IANA HTTP Status Code Registry gives `status`, or an empty view for
// codes it leaves unassigned or only reserves (306 and 418 are listed there as "(Unused)") and
// for temporary registrations (104).
std::string_view standard_reason_phrase(long status) noexcept;

// The status as users see it in error messages: the three-digit code, a space and its standard
// reason phrase, or "<unknown status code>" when it has none ("404 Not Found", "599 <unknown status code>").
std::string describe_status(long status);

}  // namespace quillbox
