#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kelvra {

// What kind of failure an Error is, for the code that must act on it; the text is for people.
enum class ErrorKind {
    Other,
    Stalled,      // the other side took nothing for longer than allowed (a pipe's reader)
    ReaderGone,   // the other side of a pipe has closed it
    NoResources,  // the system's thread, process or descriptor limit, or no memory
};

// A failure with a finished message, ready to be shown to the user or written to the log, and a
// kind that callers test instead of comparing texts.
struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;

    bool is(ErrorKind wanted) const { return kind == wanted; }
};

// A value or an Error. Functions that can fail return this instead of throwing.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(Error error) : data_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(data_); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(data_); }
    const T& value() const& { return std::get<T>(data_); }
    T&& value() && { return std::get<T>(std::move(data_)); }
    const Error& error() const { return std::get<Error>(data_); }

private:
    std::variant<T, Error> data_;
};

// The result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace kelvra
