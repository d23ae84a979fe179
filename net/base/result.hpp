// The result of a step that can fail: its value, or the text of the error
// that kept it from being made, never both. Errors cross the layers of net/
// as values like this one, not as exceptions; the text is what the log shows.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "net/base/invariant.hpp"

namespace net {

// How a function returning Result<T> fails: `return Error{"tls: ..."};`.
struct Error {
    std::string text;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error.text)) {}

    bool ok() const { return value_.has_value(); }

    // Empty when ok().
    const std::string& error() const { return error_; }

    // Only when ok().
    T& value() & {
        TRIVANE_INVARIANT(ok());
        return *value_;
    }
    const T& value() const& {
        TRIVANE_INVARIANT(ok());
        return *value_;
    }
    T&& value() && {
        TRIVANE_INVARIANT(ok());
        return std::move(*value_);
    }

private:
    std::optional<T> value_;
    std::string error_;
};

}  // namespace net
