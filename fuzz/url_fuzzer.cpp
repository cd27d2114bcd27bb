// Feeds arbitrary bytes to the URL parser. Besides not crashing, a parsed URL must read back
// unchanged: parsing its serialization gives the same serialization, path and origin.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

[[noreturn]] void violation(const char* what, const std::string& first, const std::string& second) {
    std::fprintf(stderr, "%s:\n  first:  %s\n  second: %s\n", what, first.c_str(), second.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = quillbox::url::parse(input);
    if (!url) return 0;
    const std::string href = url->href();
    const auto again = quillbox::url::parse(href);
    if (!again) violation("serialization does not parse", href, again.error().message);
    if (again->href() != href) violation("serialization changes on reparsing", href, again->href());
    if (again->pathname() != url->pathname()) violation("path changes on reparsing", url->pathname(), again->pathname());
    if (again->origin() != url->origin()) violation("origin changes on reparsing", url->origin(), again->origin());
    return 0;
}
