// Feeds arbitrary bytes to the service's reading of a deletion request.
#include "models_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillbox::fuzz::read_round_trip<quillbox::models::DeleteNoteRequest>(data, size);
    return 0;
}
