// Feeds arbitrary bytes to the ApiError reader.
#include "models_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillbox::fuzz::read_round_trip<quillbox::models::ApiError>(data, size);
    return 0;
}
