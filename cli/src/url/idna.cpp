#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "url/encoding.hpp"
#include "url/host.hpp"

namespace quillbox::url {

namespace {

// UTS 46 with CheckBidi and CheckJoiners on, nontransitional processing, and CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off (the URL parser is not strict about domains).
constexpr uint32_t uts46_options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE;

// ICU checks hyphens and DNS lengths unconditionally; with CheckHyphens and VerifyDnsLength off
// these findings are not errors.
constexpr uint32_t ignored_errors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                    UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The converter is immutable once opened, so one instance serves every thread.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(uts46_options, &status);
        if (U_FAILURE(status)) idna = nullptr;
        return std::unique_ptr<UIDNA, IdnaCloser>(idna);
    }();
    return instance.get();
}

bool starts_with_ace_prefix(std::u32string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == U'x' && ascii_lower(label[1]) == U'n' && label[2] == U'-' &&
           label[3] == U'-';
}

// For ASCII input without Punycode labels UTS 46 amounts to ASCII lower-casing.
bool is_plain_ascii_domain(std::u32string_view domain) {
    if (std::any_of(domain.begin(), domain.end(), [](char32_t c) { return c > 0x7F; })) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = domain.find(U'.', start);
        if (starts_with_ace_prefix(domain.substr(start, dot == std::u32string_view::npos ? dot : dot - start))) {
            return false;
        }
        if (dot == std::u32string_view::npos) return true;
        start = dot + 1;
    }
}

std::expected<std::string, ParseError> uts46_to_ascii(std::u32string_view domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::unexpected(ParseError{"IDNA processing unavailable"});
    const std::string input = encode_utf8(domain);
    if (input.size() > INT32_MAX / 4) return std::unexpected(ParseError{"domain name too long"});
    std::string output(input.size() * 2 + 64, '\0');
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                                                      output.data(), static_cast<int32_t>(output.size()), &info,
                                                      &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) return std::unexpected(ParseError{"IDNA processing failed"});
        if ((info.errors & ~ignored_errors) != 0) {
            return std::unexpected(ParseError{"invalid international domain name"});
        }
        output.resize(static_cast<std::size_t>(length));
        return output;
    }
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::u32string_view domain) {
    std::string result;
    if (is_plain_ascii_domain(domain)) {
        for (const char32_t c : domain) result.push_back(static_cast<char>(ascii_lower(c)));
    } else {
        auto converted = uts46_to_ascii(domain);
        if (!converted) return converted;
        result = std::move(*converted);
    }
    if (result.empty()) return std::unexpected(ParseError{"empty host"});
    for (const char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected(ParseError{"invalid domain character"});
        }
    }
    return result;
}

}  // namespace quillbox::url
