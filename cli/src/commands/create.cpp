#include "commands/create.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <quillbox/app/models.hpp>
#include <unistd.h>

#include "client.hpp"
#include "crypto.hpp"
#include "base64.hpp"
#include "io.hpp"
#include "secret.hpp"
#include "terminal.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace quillbox::commands {
namespace {

// Reads a whole descriptor as UTF-8 text; the error is the cause for the caller's message.
Result<std::string> read_text(int fd) {
    auto data = io::read_all(fd);
    if (!data) return fail(data.error().message());
    if (auto valid = validate_utf8(*data); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*data);
}

Result<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("Failed to read file: {}", path), Error(std::error_code(errno, std::system_category()).message()));
    auto text = read_text(fd);
    ::close(fd);
    if (!text) return fail(fmt::format("Failed to read file: {}", path), std::move(text.error()));
    return text;
}

// The note text: the file, else the argument, else standard input.
Result<std::string> note_text(const Create& arguments) {
    if (arguments.file) return read_file(*arguments.file);
    if (arguments.content) return *arguments.content;
    auto text = read_text(STDIN_FILENO);
    if (!text) return fail("Failed to read from stdin", std::move(text.error()));
    return text;
}

Result<models::ContentType> content_type(std::string_view option) {
    const std::string lowered = text::lowercase(option);
    if (lowered == "markdown") return models::ContentType::Markdown;
    if (lowered == "plaintext") return models::ContentType::Plaintext;
    return fail("Invalid content type. Use 'markdown' or 'plaintext'");
}

template <typename Integer, std::size_t N>
bool is_one_of(Integer value, const Integer (&allowed)[N]) {
    for (const Integer candidate : allowed) {
        if (candidate == value) return true;
    }
    return false;
}

// 0 means "no limit" on the command line and travels as null.
template <typename Integer>
std::optional<Integer> unless_zero(std::optional<Integer> value) {
    return value == Integer{0} ? std::nullopt : value;
}

struct Sealed {
    std::string encrypted_content;
    std::string salt;
    std::string nonce;
};

// Takes the text whole and lets it go once it is sealed, so that a long note is never in memory
// together with both its sealed and its base64 form.
Result<Sealed> seal(std::string text, std::string_view password) {
    auto salt = crypto::generate_salt();
    if (!salt) return fail("Failed to generate salt", salt.error().to_error());
    auto nonce = crypto::generate_nonce();
    if (!nonce) return fail("Failed to generate nonce", nonce.error().to_error());
    const crypto::Key key = crypto::derive_key(password, *salt);
    auto sealed = crypto::encrypt(crypto::as_bytes(text), key, *nonce);
    std::string().swap(text);
    if (!sealed) return fail("Failed to encrypt content", sealed.error().to_error());
    return Sealed{crypto::encode_base64(*sealed), crypto::encode_base64(*salt), crypto::encode_base64(*nonce)};
}

// What the user gets back. The password and the URLs that embed it are wiped when it goes.
struct Created {
    std::string id;
    std::string password;
    std::optional<std::string> deletion_token;
    std::string url;
    std::optional<std::string> delete_url;

    Created() = default;
    Created(const Created&) = delete;
    Created& operator=(const Created&) = delete;
    ~Created() {
        wipe(password);
        wipe(url);
        if (delete_url) wipe(*delete_url);
    }
};

// The note ID and the deletion token come from the service, so a terminal sees them made visible.
// The text carries secrets: it is built in one allocation and every intermediate copy is wiped.
std::string text_output(const Created& note) {
    std::string out;
    // Making a text visible at most quadruples it (a C1 control: two bytes become "<U+0080>").
    const std::size_t variable = note.id.size() + note.password.size() + note.url.size() +
                                 (note.deletion_token ? note.deletion_token->size() : 0) +
                                 (note.delete_url ? note.delete_url->size() : 0);
    out.reserve(512 + 4 * variable);
    const auto append_shown = [&out](std::string_view text) {
        std::string shown = terminal::outside_text(text, terminal::Stream::Output);
        out += shown;
        wipe(shown);
    };
    out += "Note created successfully!\n\nNote ID: ";
    append_shown(note.id);
    out += "\nPassword: ";
    append_shown(note.password);
    out += "\n";
    if (note.deletion_token) {
        out += "Deletion Token: ";
        append_shown(*note.deletion_token);
        out += "\n";
    }
    out += "\nShare this URL:\n";
    append_shown(note.url);
    out += "\n";
    if (note.delete_url) {
        out += "\nURL with delete access:\n";
        append_shown(*note.delete_url);
        out += "\n";
    }
    out +=
        "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n"
        "           Save it securely - it cannot be recovered!\n";
    return out;
}

// One indented object, members in ascending order of their names.
std::string json_output(const Created& note) {
    std::vector<std::pair<std::string_view, const std::string*>> members;
    if (note.delete_url) members.emplace_back("delete_url", &*note.delete_url);
    if (note.deletion_token) members.emplace_back("deletion_token", &*note.deletion_token);
    members.emplace_back("id", &note.id);
    members.emplace_back("password", &note.password);
    members.emplace_back("url", &note.url);

    std::string out = "{\n";
    for (std::size_t index = 0; index < members.size(); ++index) {
        out += "  ";
        models::append_json_string(out, members[index].first);
        out += ": ";
        models::append_json_string(out, *members[index].second);
        out += index + 1 < members.size() ? ",\n" : "\n";
    }
    out += "}\n";
    // JSON escapes the C0 controls already; a terminal still gets the others made visible.
    if (std::string shown = terminal::outside_text(out, terminal::Stream::Output, terminal::LineBreaks::Kept); shown != out) {
        wipe(out);
        return shown;
    }
    return out;
}

}  // namespace

Result<void> execute(Create arguments, std::string_view server) {
    auto text = note_text(arguments);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->empty()) return fail("Content cannot be empty");

    auto type = content_type(arguments.content_type);
    if (!type) return std::unexpected(std::move(type.error()));
    constexpr std::uint32_t kExpiryDays[] = {0, 1, 3, 7, 30};
    if (arguments.expires && !is_one_of(*arguments.expires, kExpiryDays)) {
        return fail("Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30");
    }
    constexpr std::int32_t kViewLimits[] = {0, 1, 3, 5};
    if (arguments.max_views && !is_one_of(*arguments.max_views, kViewLimits)) {
        return fail("Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5");
    }

    Created note;
    if (arguments.password) {
        note.password = std::move(*arguments.password);
    } else {
        auto generated = crypto::generate_password();
        if (!generated) return fail("Failed to generate password", generated.error().to_error());
        note.password = std::move(*generated);
    }
    auto sealed = seal(std::move(*text), note.password);
    if (!sealed) return std::unexpected(std::move(sealed.error()));

    // The share URL and password are only ever shown here: a note nobody can be told about is not made.
    if (auto writable = terminal::check_output_writable(); !writable) return writable;

    ApiClient client{std::string(server)};
    auto response = client.create_note(models::CreateNoteRequest{
        .encrypted_content = std::move(sealed->encrypted_content),
        .salt = std::move(sealed->salt),
        .nonce = std::move(sealed->nonce),
        .content_type = *type,
        .expires_in_days = unless_zero(arguments.expires),
        .max_views = unless_zero(arguments.max_views),
    });
    if (!response) return std::unexpected(std::move(response.error()));

    note.id = std::move(response->id);
    note.deletion_token = std::move(response->deletion_token);
    note.url = fmt::format("{}/view/{}#{}", server, note.id, note.password);
    if (note.deletion_token) {
        note.delete_url = fmt::format("{}/view/{}#{}||{}", server, note.id, note.password, *note.deletion_token);
    }
    std::string output = arguments.output == "json" ? json_output(note) : text_output(note);
    auto printed = terminal::print(output);
    wipe(output);
    return printed;
}

}  // namespace quillbox::commands
