// How a run of one of the programs ends: its exit statuses by name, and the failure that
// carries one. The cipher package's utils::Error is a message alone, as its users know
// it; a program's own failures are this type, made from such an error on the way up.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/core/utils/error.hpp"

namespace outcome {

// The exit statuses of the programs.
enum class Status : int {
    Success = 0,
    Failure = 1,      // every failure that the failure line reports
    NoHelpTopic = 3,  // the help command asked for a topic that names no command
    CannotStart = 126,
    NotFound = 127,  // a program to run, or its interpreter
};

constexpr int Code(Status s) { return static_cast<int>(s); }

// How the failure is reported before the process ends with its status.
enum class Report {
    FailureLine,  // "YYYY/MM/DD HH:MM:SS message" on standard error
    Bare,         // the message alone on standard error
    BrokenPipe,   // nothing: the reader of standard output has gone
};

struct Failure {
    std::string message;
    Status status = Status::Failure;
    Report report = Report::FailureLine;

    Failure() = default;
    Failure(std::string m, Status s = Status::Failure, Report r = Report::FailureLine)
        : message(std::move(m)), status(s), report(r) {}
    // An operation's error: reported by the failure line, status 1.
    Failure(utils::Error e) : message(std::move(e.message)) {}  // NOLINT: one on the way up
};

template <class T>
using Result = std::expected<T, Failure>;

// A failure that ends the run with status (a program that could not be started).
inline std::unexpected<Failure> Fail(std::string message, Status status) {
    return std::unexpected(Failure(std::move(message), status));
}

// The end of an action whose work gives no status of its own: success, or its error.
inline Result<int> Finished(const utils::Result<void>& r) {
    if (!r) return std::unexpected(Failure(r.error()));
    return Code(Status::Success);
}
inline Result<int> Finished(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return Code(Status::Success);
}

}  // namespace outcome
