// Feeds arbitrary bytes to the service's reading and checking of an abuse report: any note IDs
// and texts, blank in any Unicode sense or not, get a verdict without a crash.
#include "models_round_trip.hpp"
#include "request_checks_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = quillbox::fuzz::read_round_trip<quillbox::models::AbuseReportRequest>(data, size);
    if (request) quillbox::fuzz::check_rejection(quillbox::server::check_abuse_report(*request));
    return 0;
}
