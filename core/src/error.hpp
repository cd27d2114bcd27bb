#pragma once

#include <expected>
#include <memory>
#include <string>

namespace quillbox {

// An error message with an optional chain of causes, innermost last.
// Steps add context on the way out by wrapping; only the entry turns the chain into text.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // A resource that is there but cannot serve now (a database that does not answer, a database file
    // replaced under the service): the same step may work later, so a service answers 503, not 500.
    static Error unavailable(std::string message) {
        Error error(std::move(message));
        error.unavailable_ = true;
        return error;
    }

    const std::string& message() const noexcept { return message_; }
    // The error that caused this one, or nullptr.
    const Error* cause() const noexcept { return cause_.get(); }
    // Whether this error or one of its causes says the resource is unavailable for now.
    bool unavailable() const noexcept { return unavailable_ || (cause_ != nullptr && cause_->unavailable()); }

    // Wraps this error as the cause of a new one carrying `context`.
    Error wrap(std::string context) && { return Error(std::move(context), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool unavailable_ = false;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}

// Passes a failed step's error on, unchanged, from a function whose Result holds another type: the
// step already said what failed, and the caller adds context where it has some.
template <typename T>
std::unexpected<Error> propagate(Result<T>& failed) {
    return std::unexpected(std::move(failed.error()));
}

// The final report printed for a failed command: "Error: " and the outermost message,
// then a "Caused by:" list of the causes, nearest first.
std::string format_error_report(const Error& error);

}  // namespace quillbox
