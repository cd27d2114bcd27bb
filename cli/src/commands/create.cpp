#include "commands/create.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <quillbox/app/models.hpp>
#include <quillbox/app/note_choices.hpp>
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
    if (auto valid = validate_utf8(*data); !valid) return propagate(valid);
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

// What the user gets back, as the service and the user gave it, or as one form of the output
// prints it. The password and the deletion token are wiped when it goes.
struct NoteParts {
    std::string server;
    std::string id;
    std::string password;
    std::optional<std::string> deletion_token;

    NoteParts() = default;
    NoteParts(const NoteParts&) = delete;
    NoteParts& operator=(const NoteParts&) = delete;
    ~NoteParts() {
        wipe(password);
        if (deletion_token) wipe(*deletion_token);
    }

    std::size_t size() const {
        return server.size() + id.size() + password.size() + (deletion_token ? deletion_token->size() : 0);
    }
};

// The parts as one form of the output prints them: `shape` turns each text into that form. Only
// what the service chose, the note ID and the deletion token, is then made visible on a terminal
// by `from_service`, since a terminal would act on its control characters; the user's own
// password and server URL stay exactly as typed, since this is the one place the password is ever
// shown.
template <typename Shape, typename FromService>
void shape_parts(const NoteParts& note, NoteParts& shown, Shape shape, FromService from_service) {
    shown.server = shape(note.server);
    shown.id = from_service(shape(note.id));
    shown.password = shape(note.password);
    if (note.deletion_token) {
        std::string token = shape(*note.deletion_token);
        shown.deletion_token = from_service(token);
        wipe(token);
    }
}

// The share URL "{server}/view/{id}#{password}", or with the token the delete URL "...||{token}",
// from parts already in their printed form.
void append_note_url(std::string& out, const NoteParts& parts, bool with_token) {
    out += parts.server;
    out += "/view/";
    out += parts.id;
    out += '#';
    out += parts.password;
    if (with_token) {
        out += "||";
        out += *parts.deletion_token;
    }
}

// Each part, already in its printed form, appears at most three times in an output. The room is
// reserved once, so that no partial copy of a secret is left behind by growth.
std::size_t room_for(const NoteParts& parts) { return 512 + 4 * parts.size(); }

std::string text_output(const NoteParts& note) {
    NoteParts parts;
    shape_parts(note, parts, [](std::string_view text) { return std::string(text); },
                [](std::string_view text) { return terminal::outside_text(text, terminal::Stream::Output); });
    std::string out;
    out.reserve(room_for(parts));
    out += "Note created successfully!\n\nNote ID: ";
    out += parts.id;
    out += "\nPassword: ";
    out += parts.password;
    out += "\n";
    if (parts.deletion_token) {
        out += "Deletion Token: ";
        out += *parts.deletion_token;
        out += "\n";
    }
    out += "\nShare this URL:\n";
    append_note_url(out, parts, false);
    out += "\n";
    if (parts.deletion_token) {
        out += "\nURL with delete access:\n";
        append_note_url(out, parts, true);
        out += "\n";
    }
    out +=
        "\nIMPORTANT: The password is embedded in the URL fragment (after #)\n"
        "           Save it securely - it cannot be recovered!\n";
    return out;
}

// `text` escaped as the inside of a JSON string. Escaping goes character by character, so parts
// escaped apart join into the escaping of the whole URL.
std::string json_escaped(std::string_view text) {
    std::string quoted;
    quoted.reserve(6 * text.size() + 2);
    models::append_json_string(quoted, text);
    quoted.pop_back();
    quoted.erase(0, 1);
    return quoted;
}

// One indented object, members in ascending order of their names. JSON escapes the C0 controls
// already; a terminal still gets the service's other controls made visible.
std::string json_output(const NoteParts& note) {
    NoteParts parts;
    shape_parts(note, parts, json_escaped, [](std::string_view escaped) {
        return terminal::outside_text(escaped, terminal::Stream::Output, terminal::LineBreaks::Kept);
    });
    std::string out;
    out.reserve(room_for(parts));
    out += "{\n";
    const auto member = [&out](std::string_view name, const auto& append_value, bool last) {
        out += "  \"";
        out += name;
        out += "\": \"";
        append_value();
        out += last ? "\"\n" : "\",\n";
    };
    if (parts.deletion_token) {
        member("delete_url", [&] { append_note_url(out, parts, true); }, false);
        member("deletion_token", [&] { out += *parts.deletion_token; }, false);
    }
    member("id", [&] { out += parts.id; }, false);
    member("password", [&] { out += parts.password; }, false);
    member("url", [&] { append_note_url(out, parts, false); }, true);
    out += "}\n";
    return out;
}

}  // namespace

Result<void> execute(Create arguments, std::string_view server) {
    auto text = note_text(arguments);
    if (!text) return propagate(text);
    if (text->empty()) return fail("Content cannot be empty");

    auto type = content_type(arguments.content_type);
    if (!type) return propagate(type);
    const auto expires_in_days = unless_zero(arguments.expires);
    if (!models::is_allowed_expiry(expires_in_days)) {
        return fail("Invalid expiry days. Must be one of: 0 (never), 1, 3, 7, 30");
    }
    const auto max_views = unless_zero(arguments.max_views);
    if (!models::is_allowed_max_views(max_views)) {
        return fail("Invalid max views. Must be one of: 0 (unlimited), 1, 3, 5");
    }

    NoteParts note;
    if (arguments.password) {
        note.password = std::move(*arguments.password);
    } else {
        auto generated = crypto::generate_password();
        if (!generated) return fail("Failed to generate password", generated.error().to_error());
        note.password = std::move(*generated);
    }
    auto sealed = seal(std::move(*text), note.password);
    if (!sealed) return propagate(sealed);

    // The share URL and password are only ever shown here: a note nobody can be told about is not made.
    if (auto writable = terminal::check_output_writable(); !writable) return writable;

    ApiClient client{std::string(server)};
    auto response = client.create_note(models::CreateNoteRequest{
        .encrypted_content = std::move(sealed->encrypted_content),
        .salt = std::move(sealed->salt),
        .nonce = std::move(sealed->nonce),
        .content_type = *type,
        .expires_in_days = expires_in_days,
        .max_views = max_views,
    });
    if (!response) return propagate(response);

    note.server = std::string(server);
    note.id = std::move(response->id);
    note.deletion_token = std::move(response->deletion_token);
    std::string output = arguments.output == "json" ? json_output(note) : text_output(note);
    auto printed = terminal::print(output);
    wipe(output);
    return printed;
}

}  // namespace quillbox::commands
