#include "record_reader.hpp"

#include "record_members.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillbox::models::detail {
namespace {

namespace json = boost::json;

// A scalar as the parser delivered it.
struct Null {};
struct HugeInteger {};       // an integer literal beyond 64 bits
struct FractionalNumber {};  // a number written with a fraction or an exponent
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, HugeInteger, FractionalNumber>;

std::string_view found(const Scalar& scalar) {
    if (std::holds_alternative<Null>(scalar)) return "null";
    if (std::holds_alternative<bool>(scalar)) return "a boolean";
    return "a number";
}

bool is_fractional(std::string_view number) { return number.find_first_of(".eE") != std::string_view::npos; }

std::string expected(const std::string*) { return "a string"; }
std::string expected(const std::uint32_t*) { return "an unsigned 32-bit integer"; }
std::string expected(const std::int32_t*) { return "a signed 32-bit integer"; }
std::string expected(const std::int64_t*) { return "a signed 64-bit integer"; }
std::string expected(const bool*) { return "true or false"; }
std::string expected(const ContentType*) { return R"("markdown" or "plaintext")"; }
std::string expected(const std::vector<std::string>*) { return "a list of strings"; }

template <typename Value>
std::string expected(const std::optional<Value>*) {
    return expected(static_cast<const Value*>(nullptr)) + " or null";
}

template <typename Value>
bool is_required(const Value*) {
    return true;
}

template <typename Value>
bool is_required(const std::optional<Value>*) {
    return false;
}

// Each store puts a scalar into a member, or returns what was found instead when it does not fit.
using Mismatch = std::optional<std::string_view>;

template <typename Value>
Mismatch store(Value&, const Scalar& scalar) {
    return found(scalar);
}

Mismatch store(bool& member, const Scalar& scalar) {
    const bool* value = std::get_if<bool>(&scalar);
    if (value == nullptr) return found(scalar);
    member = *value;
    return std::nullopt;
}

template <WireInteger Integer, typename Value>
Mismatch store_in_range(Integer& member, Value value) {
    if (!std::in_range<Integer>(value)) return "a number out of its range";
    member = static_cast<Integer>(value);
    return std::nullopt;
}

template <WireInteger Integer>
Mismatch store(Integer& member, const Scalar& scalar) {
    if (const auto* value = std::get_if<std::int64_t>(&scalar)) return store_in_range(member, *value);
    if (const auto* value = std::get_if<std::uint64_t>(&scalar)) return store_in_range(member, *value);
    if (std::holds_alternative<HugeInteger>(scalar)) return "a number out of its range";
    if (std::holds_alternative<FractionalNumber>(scalar)) return "a number with a fraction or exponent";
    return found(scalar);
}

template <typename Value>
Mismatch store(std::optional<Value>& member, const Scalar& scalar) {
    if (std::holds_alternative<Null>(scalar)) {
        member.reset();
        return std::nullopt;
    }
    Value value{};
    Mismatch mismatch = store(value, scalar);
    if (!mismatch) member = std::move(value);
    return mismatch;
}

// Where the characters of a string go when it is the value of `target`; null when `target` holds no text.
std::string* text_sink(const FieldTarget& target, std::string& scratch) {
    if (auto* const* text = std::get_if<std::string*>(&target)) return *text;
    if (auto* const* text = std::get_if<std::optional<std::string>*>(&target)) return &(*text)->emplace();
    if (std::holds_alternative<ContentType*>(target)) {
        scratch.clear();
        return &scratch;
    }
    return nullptr;
}

std::optional<ContentType> content_type_named(std::string_view name) {
    if (name == to_wire(ContentType::Markdown)) return ContentType::Markdown;
    if (name == to_wire(ContentType::Plaintext)) return ContentType::Plaintext;
    return std::nullopt;
}

// A text member not yet copied out of the body: where it stands there.
struct TextInBody {
    std::string* target;
    std::size_t offset;
    std::size_t length;
};

// Gives the text members left in the body their characters once the whole record has been read: the
// longest takes over `body` when it makes up at least half of it (the others are copied first), so
// that a body that is mostly one text costs no second copy; otherwise each is copied and the body
// stays, rather than a short member keeping a large body's storage alive.
void move_out_of_body(std::vector<TextInBody>& texts, std::string& body) {
    if (texts.empty()) return;
    const auto longest = std::ranges::max_element(texts, {}, &TextInBody::length);
    const bool take_body = longest->length >= body.size() / 2;
    for (auto text = texts.begin(); text != texts.end(); ++text) {
        if (text != longest || !take_body) text->target->assign(body, text->offset, text->length);
    }
    if (!take_body) return;
    body.resize(longest->offset + longest->length);  // shrinking keeps the storage
    body.erase(0, longest->offset);
    *longest->target = std::move(body);
}

// Follows the parser's events through the record: its object or array form, each member's value,
// and unknown members, which are skipped whatever they hold. The first problem stops the parser
// with a description kept here.
class RecordHandler {
public:
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    // `body` is given when its text members may be left in it (see TextInBody), null otherwise.
    RecordHandler(std::string_view record_name, std::span<Field> fields, const std::string_view* body)
        : record_name_(record_name), fields_(fields), body_(body) {}

    // The text members left in the body, in the order read.
    std::vector<TextInBody>& texts_in_body() { return texts_in_body_; }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) {
        switch (state_) {
            case State::Document:
                state_ = State::RecordKey;
                return true;
            case State::Skipping:
                ++skip_depth_;
                return true;
            case State::RecordValue:
            case State::RecordArray:
                if (!begin_member_value(ec)) return false;
                if (field_ == nullptr) return begin_skipping();
                if (!std::holds_alternative<ContentType*>(field_->target)) return reject("an object", ec);
                state_ = State::ContentTypeKey;
                return true;
            default:
                return reject("an object", ec);
        }
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        switch (state_) {
            case State::RecordKey:
                return end_record(ec);
            case State::Skipping:
                return end_skipped_container();
            case State::ContentTypeEnd:
                return end_member_value();
            default:
                return reject("an empty object", ec);
        }
    }

    bool on_array_begin(json::error_code& ec) {
        switch (state_) {
            case State::Document:
                state_ = State::RecordArray;
                array_form_ = true;
                return true;
            case State::Skipping:
                ++skip_depth_;
                return true;
            case State::RecordValue:
            case State::RecordArray:
                if (!begin_member_value(ec)) return false;
                if (field_ == nullptr) return begin_skipping();
                if (!std::holds_alternative<std::vector<std::string>*>(field_->target)) return reject("an array", ec);
                state_ = State::TextList;
                return true;
            default:
                return reject("an array", ec);
        }
    }

    bool on_array_end(std::size_t, json::error_code& ec) {
        switch (state_) {
            case State::RecordArray:
                return end_record(ec);
            case State::TextList:
                return end_member_value();
            default:
                return end_skipped_container();
        }
    }

    bool on_key_part(json::string_view piece, std::size_t, json::error_code&) {
        if (state_ != State::Skipping) key_.append(piece);
        return true;
    }

    bool on_key(json::string_view piece, std::size_t, json::error_code& ec) {
        if (state_ == State::Skipping) return true;
        if (key_.empty()) return accept_key(piece, ec);
        key_.append(piece);
        const bool accepted = accept_key(key_, ec);
        key_.clear();
        return accepted;
    }

    bool on_string_part(json::string_view piece, std::size_t, json::error_code& ec) {
        return string_piece(piece, false, ec);
    }

    bool on_string(json::string_view piece, std::size_t, json::error_code& ec) { return string_piece(piece, true, ec); }

    // The parser gets the whole body at once, so a number's complete text comes with its value;
    // a part alone only precedes the failure of a number cut off by the end of the body.
    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) { return scalar(value, ec); }
    bool on_uint64(std::uint64_t value, json::string_view, json::error_code& ec) { return scalar(value, ec); }

    // Boost.JSON hands over as a double both numbers with a fraction or exponent and integers
    // beyond 64 bits; only the text tells them apart.
    bool on_double(double, json::string_view text, json::error_code& ec) {
        return is_fractional(text) ? scalar(FractionalNumber{}, ec) : scalar(HugeInteger{}, ec);
    }

    bool on_bool(bool value, json::error_code& ec) { return scalar(value, ec); }
    bool on_null(json::error_code& ec) { return scalar(Null{}, ec); }

    // Comments are not JSON and stay disabled in the parse options, so these are never called.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    // What stopped the parser with `ec`: the handler's own finding, or the parser's, naming the
    // member being read if any.
    std::string describe(json::error_code ec, std::string_view body) const {
        if (!failure_.empty()) return failure_;
        std::string description;
        if (ec == json::error::incomplete) {
            const bool blank = body.find_first_not_of(" \t\n\r") == std::string_view::npos;
            description = blank ? "empty body" : "unexpected end of body";
        } else if (ec == json::error::too_deep) {
            description = "arrays and objects nested deeper than " + std::to_string(max_nesting) + " levels";
        } else {
            description = "invalid JSON: " + ec.message();
        }
        return field_ == nullptr ? description : in_field(description);
    }

private:
    enum class State {
        Document,        // before the record
        RecordKey,       // in the record object, before a member name or the end
        RecordValue,     // in the record object, at the value of the member just named
        RecordArray,     // in the record's array form, before a value or the end
        TextList,        // in a list of texts
        ContentTypeKey,  // in a content type's object form, before its one member name
        ContentTypeNull, // in a content type's object form, before the null value
        ContentTypeEnd,  // in a content type's object form, after its one member
        Skipping,        // in an array or object held by an unknown member
        Finished,        // after the record
    };

    // `problem`, told of the member being read.
    std::string in_field(std::string_view problem) const {
        return "field `" + std::string(field_->name) + "`: " + std::string(problem);
    }

    bool fail(std::string description, json::error_code& ec) {
        failure_ = std::move(description);
        ec = json::make_error_code(json::error::syntax);
        return false;
    }

    // A value that the current place cannot hold; `what` is what was found.
    bool reject(std::string_view what, json::error_code& ec) {
        switch (state_) {
            case State::Document:
                return fail("expected " + std::string(record_name_) + " as a JSON object or array, found " +
                                std::string(what),
                            ec);
            case State::TextList:
                return fail(in_field("expected a string as list element, found " + std::string(what)), ec);
            case State::ContentTypeKey:
            case State::ContentTypeNull:
            case State::ContentTypeEnd:
                return fail(in_field(R"(expected an object with the single member "markdown" or "plaintext" holding null)"),
                            ec);
            default: {
                const std::string wanted = std::visit([](const auto* target) { return expected(target); }, field_->target);
                return fail(in_field("expected " + wanted + ", found " + std::string(what)), ec);
            }
        }
    }

    // Picks the member that the value now starting belongs to: the one just named, or in the array
    // form the next in wire order. A null field_ afterwards means an unknown member, to be skipped.
    bool begin_member_value(json::error_code& ec) {
        if (state_ == State::RecordValue) return true;
        if (next_index_ == fields_.size()) {
            return fail("array form of " + std::string(record_name_) + " holds more values than the record has members",
                        ec);
        }
        field_ = &fields_[next_index_++];
        return true;
    }

    bool end_member_value() {
        field_ = nullptr;
        state_ = array_form_ ? State::RecordArray : State::RecordKey;
        return true;
    }

    bool begin_skipping() {
        state_ = State::Skipping;
        skip_depth_ = 1;
        return true;
    }

    bool end_skipped_container() {
        --skip_depth_;
        return skip_depth_ == 0 ? end_member_value() : true;
    }

    bool end_record(json::error_code& ec) {
        state_ = State::Finished;
        const auto missing = array_form_ ? fields_.begin() + static_cast<std::ptrdiff_t>(next_index_)
                                         : std::ranges::find_if(fields_, [](const Field& field) {
                                               return !field.seen &&
                                                      std::visit([](const auto* target) { return is_required(target); },
                                                                 field.target);
                                           });
        if (missing == fields_.end()) return true;
        return fail("missing field `" + std::string(missing->name) + "`", ec);
    }

    bool accept_key(std::string_view name, json::error_code& ec) {
        switch (state_) {
            case State::RecordKey: {
                state_ = State::RecordValue;
                const auto known = std::ranges::find(fields_, name, &Field::name);
                if (known == fields_.end()) return true;
                if (known->seen) return fail("duplicate field `" + std::string(name) + "`", ec);
                known->seen = true;
                field_ = &*known;
                return true;
            }
            case State::ContentTypeKey: {
                const std::optional<ContentType> type = content_type_named(name);
                if (!type) return reject("another member", ec);
                *std::get<ContentType*>(field_->target) = *type;
                state_ = State::ContentTypeNull;
                return true;
            }
            default:
                return reject("a second member", ec);
        }
    }

    bool string_piece(std::string_view piece, bool last, json::error_code& ec) {
        if (!in_string_) {
            if (!begin_string(ec)) return false;
            in_string_ = true;
            leave_in_body_from(piece);
        }
        if (!left_in_body(piece) && sink_ != nullptr) sink_->append(piece);
        if (!last) return true;
        in_string_ = false;
        leaving_in_body_ = false;
        return end_string(ec);
    }

    // Starts leaving the string that begins with `piece` where it stands, when the body may keep text
    // members and the string is one that a plain text member takes whole.
    void leave_in_body_from(std::string_view piece) {
        if (body_ == nullptr || sink_ == nullptr || field_ == nullptr || state_ == State::TextList) return;
        if (!std::holds_alternative<std::string*>(field_->target)) return;
        const std::less_equal<const char*> not_after;
        if (!not_after(body_->data(), piece.data()) || !not_after(piece.data(), body_->data() + body_->size())) return;
        texts_in_body_.push_back(TextInBody{.target = sink_,
                                            .offset = static_cast<std::size_t>(piece.data() - body_->data()),
                                            .length = 0});
        leaving_in_body_ = true;
    }

    // Whether `piece` stays where it stands in the body: only while the string read so far is one
    // unbroken run of the body's bytes. After an escape the parser hands over decoded characters from a
    // buffer of its own; from there on the string is copied, the run before it included.
    bool left_in_body(std::string_view piece) {
        if (!leaving_in_body_) return false;
        TextInBody& text = texts_in_body_.back();
        if (piece.data() == body_->data() + text.offset + text.length) {
            text.length += piece.size();
            return true;
        }
        text.target->assign(body_->substr(text.offset, text.length));
        texts_in_body_.pop_back();
        leaving_in_body_ = false;
        return false;
    }

    bool begin_string(json::error_code& ec) {
        sink_ = nullptr;
        switch (state_) {
            case State::Skipping:
                return true;
            case State::TextList:
                sink_ = &std::get<std::vector<std::string>*>(field_->target)->emplace_back();
                return true;
            case State::RecordValue:
            case State::RecordArray:
                if (!begin_member_value(ec)) return false;
                if (field_ == nullptr) return true;
                sink_ = text_sink(field_->target, scratch_);
                return sink_ != nullptr || reject("a string", ec);
            default:
                return reject("a string", ec);
        }
    }

    bool end_string(json::error_code& ec) {
        if (state_ != State::RecordValue && state_ != State::RecordArray) return true;
        if (field_ != nullptr) {
            if (auto* const* type = std::get_if<ContentType*>(&field_->target)) {
                const std::optional<ContentType> named = content_type_named(scratch_);
                if (!named) return reject("another string", ec);
                **type = *named;
            }
        }
        return end_member_value();
    }

    bool scalar(const Scalar& value, json::error_code& ec) {
        switch (state_) {
            case State::Skipping:
                return true;
            case State::ContentTypeNull:
                if (!std::holds_alternative<Null>(value)) return reject(found(value), ec);
                state_ = State::ContentTypeEnd;
                return true;
            case State::RecordValue:
            case State::RecordArray: {
                if (!begin_member_value(ec)) return false;
                if (field_ == nullptr) return end_member_value();
                const Mismatch mismatch =
                    std::visit([&value](auto* target) { return store(*target, value); }, field_->target);
                return mismatch ? reject(*mismatch, ec) : end_member_value();
            }
            default:
                return reject(found(value), ec);
        }
    }

    std::string_view record_name_;
    std::span<Field> fields_;
    State state_ = State::Document;
    bool array_form_ = false;
    std::size_t next_index_ = 0;  // array form: the member whose value comes next
    Field* field_ = nullptr;      // the member whose value is being read; null for an unknown one
    std::size_t skip_depth_ = 0;
    bool in_string_ = false;
    std::string* sink_ = nullptr;  // where the current string's characters go; null to drop them
    const std::string_view* body_; // the body, when text members may be left in it
    bool leaving_in_body_ = false; // the current string is, so far, left in the body
    std::vector<TextInBody> texts_in_body_;
    std::string key_;              // a member name delivered in pieces
    std::string scratch_;          // a content type's text
    std::string failure_;
};

DecodeError decode_error(std::string_view body, std::size_t offset, std::string description) {
    const std::string_view before = body.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0: the first line
    return DecodeError{
        .description = std::move(description),
        .line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1,
        .column = offset - line_start + 1,
    };
}

}  // namespace

std::expected<void, DecodeError> read_record(std::string_view body, std::string_view record_name,
                                             std::span<Field> fields, std::string* owned_body) {
    json::parse_options options;
    options.max_depth = max_nesting;
    json::basic_parser<RecordHandler> parser(options, record_name, fields, owned_body != nullptr ? &body : nullptr);
    json::error_code ec;
    const std::size_t stopped = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) return std::unexpected(decode_error(body, stopped, parser.handler().describe(ec, body)));
    if (stopped != body.size()) {
        return std::unexpected(decode_error(body, stopped, "trailing characters after the JSON value"));
    }
    if (owned_body != nullptr) move_out_of_body(parser.handler().texts_in_body(), *owned_body);
    return {};
}

}  // namespace quillbox::models::detail
