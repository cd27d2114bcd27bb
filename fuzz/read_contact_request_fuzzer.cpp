// Feeds arbitrary bytes to the service's reading and checking of a contact message.
#include "models_round_trip.hpp"
#include "request_checks_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = quillbox::fuzz::read_round_trip<quillbox::models::ContactRequest>(data, size);
    if (request) quillbox::fuzz::check_rejection(quillbox::server::check_contact(*request));
    return 0;
}
