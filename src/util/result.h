// Result<T>: a value or an Error that carries a chain of context texts, outermost first.
// No exceptions cross a module boundary; every fallible step returns one of these.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tw {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error under a new outer message.
    Error& context(std::string outer) {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error with_context(std::string outer) const& {
        Error e = *this;
        e.context(std::move(outer));
        return e;
    }

    // The short form: the outermost message alone.
    const std::string& message() const;
    // Every text, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // The texts under the outermost one, outermost first.
    std::vector<std::string> causes() const;
    // The outermost message, then a blank line, "Caused by:" and one line per cause: indented by
    // four spaces with one cause, numbered "    0: " (index right-aligned in five) with more.
    std::string long_form() const;
    // Same text as the long form; kept apart because logs name it the debug form.
    std::string debug_form() const { return long_form(); }

    // A number the error's origin gives it so that callers can decide by kind rather than by
    // text (a database error carries SQLite's primary result code); 0 when none. Contexts added
    // later keep it.
    int code() const { return code_; }
    Error& set_code(int code) {
        code_ = code;
        return *this;
    }

  private:
    std::vector<std::string> chain_;
    int code_ = 0;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // A temporary gives its value away by value, so `for (x : f().value())` never dangles.
    T value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error error() && { return std::get<1>(std::move(v_)); }

    // Adds an outer context text when this holds an error.
    Result context(std::string outer) && {
        if (!ok()) error().context(std::move(outer));
        return std::move(*this);
    }
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    Error& error() & { return error_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }
    Result context(std::string outer) && {
        if (failed_) error_.context(std::move(outer));
        return std::move(*this);
    }

  private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() {
    return {};
}

}  // namespace tw

// Returns the error of a Result<...> expression from the enclosing function.
#define TW_TRY(expr)                                                        \
    do {                                                                    \
        auto&& tw_try_result_ = (expr);                                     \
        if (!tw_try_result_.ok()) return std::move(tw_try_result_).error(); \
    } while (0)

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)
// TW_ASSIGN_OR_RETURN(auto x, f()); declares x from the value or returns the error.
#define TW_ASSIGN_OR_RETURN(decl, expr) \
    TW_ASSIGN_OR_RETURN_IMPL(TW_CONCAT(tw_result_, __LINE__), decl, expr)
#define TW_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                            \
    if (!tmp.ok()) return std::move(tmp).error(); \
    decl = std::move(tmp).value()
