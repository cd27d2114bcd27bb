// Builds a record of any kind from arbitrary bytes (texts of any bytes, numbers across their whole
// range, members present or absent), writes it and reads the body back. Whatever the writer is
// given that is UTF-8 must read back as the same record; a text that is not UTF-8 cannot travel
// in JSON, so its body must be refused rather than read as some other record.
#include <quillbox/app/models.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utf8.hpp"

namespace {

namespace models = quillbox::models;

// Hands out the fuzzer's bytes as values: a text is a length byte and that many bytes of any value,
// a number takes its size in bytes (zeros once the input runs out).
class ByteSource {
public:
    explicit ByteSource(std::string_view bytes) : rest_(bytes) {}

    std::string text() {
        const std::size_t wanted = number<std::uint8_t>();
        const std::size_t length = std::min(wanted, rest_.size());
        std::string value(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return value;
    }

    template <typename Number>
    Number number() {
        Number value{};
        const std::size_t count = std::min(sizeof(Number), rest_.size());
        std::memcpy(&value, rest_.data(), count);
        rest_.remove_prefix(count);
        return value;
    }

    bool flag() { return (number<std::uint8_t>() & 1) != 0; }

    template <typename Value, typename Make>
    std::optional<Value> maybe(Make make) {
        if (!flag()) return std::nullopt;
        return make();
    }

private:
    std::string_view rest_;
};

// An absent text checks as an empty one.
std::string_view text_of(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

models::ContentType content_type(ByteSource& source) {
    return source.flag() ? models::ContentType::Plaintext : models::ContentType::Markdown;
}

// Writes `record`, reads it back and checks the outcome against whether its texts were all UTF-8.
template <typename Record>
void check(const Record& record, const std::vector<std::string_view>& texts) {
    bool all_utf8 = true;
    for (const std::string_view text : texts) all_utf8 = all_utf8 && quillbox::validate_utf8(text).has_value();
    const std::string body = models::write(record);
    const auto again = models::read<Record>(body);
    if (all_utf8 && (!again || *again != record)) {
        std::fprintf(stderr, "written record does not read back: %s\n", body.c_str());
        std::abort();
    }
    if (!all_utf8 && again) {
        std::fprintf(stderr, "a text that is not UTF-8 was read: %s\n", body.c_str());
        std::abort();
    }
}

void fuzz_one_record(ByteSource& source, std::uint8_t kind) {
    const auto text = [&] { return source.text(); };
    switch (kind % 9) {
        case 0: {
            models::CreateNoteRequest r{text(), text(), text(), content_type(source),
                                        source.maybe<std::uint32_t>([&] { return source.number<std::uint32_t>(); }),
                                        source.maybe<std::int32_t>([&] { return source.number<std::int32_t>(); })};
            return check(r, {r.encrypted_content, r.salt, r.nonce});
        }
        case 1: {
            models::CreateNoteResponse r{text(), source.maybe<std::string>(text)};
            return check(r, {r.id, text_of(r.deletion_token)});
        }
        case 2: {
            models::NoteResponse r;
            r.id = text();
            r.encrypted_content = text();
            r.salt = text();
            r.nonce = text();
            r.content_type = content_type(source);
            r.created_at = source.number<std::int64_t>();
            r.expires_at = source.maybe<std::int64_t>([&] { return source.number<std::int64_t>(); });
            r.view_count = source.number<std::int32_t>();
            r.max_views = source.maybe<std::int32_t>([&] { return source.number<std::int32_t>(); });
            r.image_token = text();
            r.image_token_expires = source.number<std::int64_t>();
            r.deletable = source.flag();
            return check(r, {r.id, r.encrypted_content, r.salt, r.nonce, r.image_token});
        }
        case 3: {
            models::DeleteNoteRequest r{text()};
            return check(r, {r.deletion_token});
        }
        case 4: {
            models::AbuseReportRequest r;
            for (auto count = source.number<std::uint8_t>() % 8; count > 0; --count) r.note_ids.push_back(text());
            r.reason = text();
            r.description = source.maybe<std::string>(text);
            r.reporter_email = source.maybe<std::string>(text);
            std::vector<std::string_view> texts(r.note_ids.begin(), r.note_ids.end());
            texts.insert(texts.end(), {r.reason, text_of(r.description), text_of(r.reporter_email)});
            return check(r, texts);
        }
        case 5: {
            models::AbuseReportResponse r{text(), text()};
            return check(r, {r.id, r.message});
        }
        case 6: {
            models::ContactRequest r{text(), text(), text(), text()};
            return check(r, {r.name, r.email, r.subject, r.message});
        }
        case 7: {
            models::ContactResponse r{text()};
            return check(r, {r.message});
        }
        default: {
            models::ApiError r{text(), text()};
            return check(r, {r.error, r.code});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteSource source(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    fuzz_one_record(source, data[0]);
    return 0;
}
