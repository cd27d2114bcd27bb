#include "secret.hpp"

#include <sodium.h>

namespace quillbox {

void wipe(std::string& secret) noexcept {
    // The whole capacity: earlier, longer contents may linger past the current size.
    secret.resize(secret.capacity());
    sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace quillbox
