#include "web_assets.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>

#include "embedded_files.hpp"

namespace quillbox::web {
namespace {

constexpr std::string_view kViewPrefix = "/view/";
constexpr std::string_view kAssetPrefix = "/assets/";

// The bundle's file `directory` + `name`, compared without building the joined name.
std::optional<Asset> embedded(std::string_view directory, std::string_view name, Caching caching) {
    for (const detail::EmbeddedFile& file : std::span(detail::embedded_files, detail::embedded_file_count)) {
        if (file.name.size() == directory.size() + name.size() && file.name.starts_with(directory) &&
            file.name.ends_with(name)) {
            return Asset{file.content_type, caching, file.forms};
        }
    }
    return std::nullopt;
}

// The last part of a path after `prefix`, if it is one non-empty segment.
std::optional<std::string_view> single_segment_after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    return rest;
}

// One element of an Accept-Encoding list: a coding and its weight in thousandths.
struct WeightedCoding {
    std::string_view coding;
    int weight;
};

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool equal_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; none when malformed.
std::optional<int> qvalue(std::string_view text) {
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
    int weight = text[0] == '1' ? 1000 : 0;
    if (text.size() == 1) return weight;
    if (text[1] != '.' || text.size() > 5) return std::nullopt;
    int scale = 100;
    for (const char digit : text.substr(2)) {
        if (digit < '0' || digit > '9' || (weight == 1000 && digit != '0')) return std::nullopt;
        weight += (digit - '0') * scale;
        scale /= 10;
    }
    return weight;
}

// "gzip;q=0.5" as a coding and its weight; none when its weight is malformed, so that an element
// nobody can read neither grants nor refuses anything. Parameters other than q are ignored.
std::optional<WeightedCoding> weighted_coding(std::string_view element) {
    const std::size_t semicolon = element.find(';');
    WeightedCoding weighted{trimmed(element.substr(0, semicolon)), 1000};
    std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!parameters.empty()) {
        const std::size_t next = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, next));
        parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
        const std::optional<int> weight = qvalue(parameter.substr(2));
        if (!weight) return std::nullopt;
        weighted.weight = *weight;
    }
    return weighted;
}

// The coding names of each encoding; "x-gzip" is the name older clients use for gzip.
bool names(Encoding encoding, std::string_view coding) {
    switch (encoding) {
    case Encoding::Identity: return equal_ignoring_case(coding, "identity");
    case Encoding::Gzip: return equal_ignoring_case(coding, "gzip") || equal_ignoring_case(coding, "x-gzip");
    case Encoding::Brotli: return equal_ignoring_case(coding, "br");
    }
    return false;
}

}  // namespace

std::array<bool, kEncodingCount> Asset::offered() const {
    std::array<bool, kEncodingCount> offered{};
    for (std::size_t index = 0; index < kEncodingCount; ++index) offered[index] = !forms[index].bytes.empty() || index == 0;
    return offered;
}

Encoding choose_encoding(std::string_view accept_encoding, std::array<bool, kEncodingCount> offered) {
    // The weight the list gives each encoding by name, and the one "*" gives the rest; the first
    // mention of a name counts.
    std::array<std::optional<int>, kEncodingCount> named{};
    std::optional<int> others;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::optional<WeightedCoding> element = weighted_coding(accept_encoding.substr(0, comma));
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        if (!element || element->coding.empty()) continue;
        if (element->coding == "*") {
            if (!others) others = element->weight;
            continue;
        }
        for (std::size_t index = 0; index < kEncodingCount; ++index) {
            if (names(static_cast<Encoding>(index), element->coding) && !named[index]) named[index] = element->weight;
        }
    }
    // Unencoded is acceptable unless the list refuses it, by name or through "*".
    const int identity_default = others.value_or(1000) > 0 ? 1 : 0;
    Encoding best = Encoding::Identity;
    int best_weight = 0;
    // From the least preferred up, so that a tie goes to the later, smaller encoding.
    for (const Encoding encoding : {Encoding::Identity, Encoding::Gzip, Encoding::Brotli}) {
        const auto index = static_cast<std::size_t>(encoding);
        if (!offered[index]) continue;
        const int weight = named[index].value_or(encoding == Encoding::Identity ? identity_default : others.value_or(0));
        if (weight > 0 && weight >= best_weight) {
            best = encoding;
            best_weight = weight;
        }
    }
    return best;
}

std::string_view content_coding(Encoding encoding) {
    switch (encoding) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Brotli: return "br";
    case Encoding::Identity: break;
    }
    return {};
}

std::optional<Asset> find_asset(std::string_view path) {
    const std::size_t first = path.find_first_not_of('/');
    if (first == 0 || path.empty()) return std::nullopt;
    // One leading "/" in place of the run.
    path = first == std::string_view::npos ? std::string_view("/") : path.substr(first - 1);
    if (path == "/") return embedded("", "create.html", Caching::NotStored);
    if (path == "/robots.txt") return embedded("", "robots.txt", Caching::NotStored);
    if (single_segment_after(path, kViewPrefix)) return embedded("", "view.html", Caching::NotStored);
    // Only files of the assets folder, by their exact name: the page shells have routes of their own.
    if (auto name = single_segment_after(path, kAssetPrefix)) return embedded("assets/", *name, Caching::Immutable);
    return std::nullopt;
}

std::string_view cache_control(Caching caching) {
    return caching == Caching::Immutable ? "public, max-age=31536000, immutable" : "no-cache, no-store";
}

}  // namespace quillbox::web
