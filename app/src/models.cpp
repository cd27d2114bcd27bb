#include <quillbox/app/models.hpp>

namespace quillbox::models {

std::string_view to_wire(ContentType type) noexcept {
    return type == ContentType::Plaintext ? "plaintext" : "markdown";
}

std::string DecodeError::to_string() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quillbox::models
