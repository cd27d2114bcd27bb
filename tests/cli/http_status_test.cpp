#include "http_status.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quillbox {
namespace {

struct StatusCase {
    long status;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.status; }

class HttpStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HttpStatusTest, ShowsCodeAndRegisteredPhrase) {
    EXPECT_EQ(describe_status(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, HttpStatusTest,
    ::testing::Values(StatusCase{200, "200 OK"}, StatusCase{301, "301 Moved Permanently"},
                      StatusCase{401, "401 Unauthorized"}, StatusCase{404, "404 Not Found"}, StatusCase{410, "410 Gone"},
                      StatusCase{413, "413 Content Too Large"}, StatusCase{421, "421 Misdirected Request"},
                      StatusCase{422, "422 Unprocessable Content"}, StatusCase{451, "451 Unavailable For Legal Reasons"},
                      StatusCase{500, "500 Internal Server Error"}, StatusCase{510, "510 Not Extended"},
                      StatusCase{511, "511 Network Authentication Required"},
                      // Reserved in the registry as "(Unused)", so without a phrase.
                      StatusCase{306, "306 <unknown status code>"}, StatusCase{418, "418 <unknown status code>"},
                      // Never assigned.
                      StatusCase{299, "299 <unknown status code>"}, StatusCase{420, "420 <unknown status code>"},
                      StatusCase{599, "599 <unknown status code>"}, StatusCase{999, "999 <unknown status code>"},
                      // Always three digits.
                      StatusCase{99, "099 <unknown status code>"}));

}  // namespace
}  // namespace quillbox
