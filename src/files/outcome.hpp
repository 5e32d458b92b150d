// One convention for what can fail, from the file policy up to the runs: a
// value, or the failure a message tells ("strmfix: FILE: what (at byte N)").
#pragma once

#include "files/message_text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace strmfix {

// What kind of failure a Failure is, set where it is made: the reports
// carry it as the problem's kind.
enum class FailureKind : std::uint8_t {
    system,             // a call that failed, or a refusal of no kind below
    not_regular_file,   // a file to read or replace is not a regular file
    hard_links,         // a file to replace has other hard links
    mount_point,        // a file to replace is a mount point
    terminal,           // a terminal as input or output
    changed_while_read, // the file changed while it was read
    same_file,          // OUT is IN under another name
    dangling_link,      // OUT is a symbolic link to nothing
    backup_of_this_run, // a file named after it was kept as a backup
    backup_name_taken,  // the backup name cannot be taken
    not_in_place,       // standard input cannot be repaired in place
    access_not_kept,    // a replaced file's ACL or attributes could not be kept
};

// What went wrong with a file, as one message tells it: a call that failed,
// a refusal, or what the walk found wrong in an input.
struct Failure {
    int error = 0;    // errno; 0 when `text` says what went wrong
    std::string text; // the reason in words, when errno alone does not say it
    std::string file; // the file it concerns, as messages name it
    std::optional<MessageOffset> at = {};
    FailureKind kind = FailureKind::system;

    // The reason as a message tells it.
    std::string what() const { return text.empty() ? std::string(std::strerror(error)) : text; }
};

// A failure of the system for `file`.
inline Failure system_failure(int error, std::string file) { return {error, {}, std::move(file)}; }
// A refusal of `kind` in words for `file`.
inline Failure refusal(FailureKind kind, std::string text, std::string file) {
    return {0, std::move(text), std::move(file), std::nullopt, kind};
}

// A T, or the Failure that kept it from being made.
template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    explicit operator bool() const noexcept { return state_.index() == 0; }
    T& operator*() { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const Failure& failure() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

// Success, or the Failure.
template <>
class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Failure failure) : failure_(std::move(failure)) {}

    explicit operator bool() const noexcept { return !failure_; }
    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

} // namespace strmfix
