// Errors are values. An `Error` carries the text shown to the user and, when it
// came from the operating system, the errno it was made from, so the two kinds
// callers act on ("address in use", "already exists") can be recognised without
// comparing texts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kluva {

class Error {
public:
    // A fixed message, shown exactly as given.
    static Error message(std::string text) { return Error(std::move(text), std::nullopt); }
    // A system error: "<strerror(code)> (os error <code>)".
    static Error from_errno(int code);
    // The current value of errno.
    static Error from_errno();

    std::string const& text() const { return text_; }
    std::optional<int> os_error() const { return os_error_; }

    bool is_address_in_use() const;
    bool is_already_exists() const;
    bool is_not_found() const;

private:
    Error(std::string text, std::optional<int> os_error)
        : text_(std::move(text)), os_error_(os_error) {}

    std::string text_;
    std::optional<int> os_error_;
};

template<typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::message(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int code) { return std::unexpected(Error::from_errno(code)); }
std::unexpected<Error> fail_errno();

namespace detail {
template<typename T>
T take_value(Result<T>&& result) { return std::move(result).value(); }
inline void take_value(Result<void>&&) {}
template<typename T>
Error take_error(Result<T>&& result) { return std::move(result).error(); }
}

}

// Unwraps a Result or returns its error from the enclosing function. A GCC/Clang
// statement expression, so it can be used inside expressions:
//     auto wave = TRY(Wave::read(path));
#define TRY(expression)                                                                   \
    ({                                                                                    \
        auto _kluva_try_result = (expression);                                            \
        if (!_kluva_try_result.has_value())                                               \
            return std::unexpected(::kluva::detail::take_error(std::move(_kluva_try_result))); \
        ::kluva::detail::take_value(std::move(_kluva_try_result));                        \
    })
