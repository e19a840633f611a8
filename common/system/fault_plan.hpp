// The system layer's test seam: failures and races the system rarely gives, asked for by
// the project's own tests. Nothing sets it in a program.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace sys {

// Test seam for failures and races the system rarely gives. When set, write is asked
// before each write of a file or stream how many of the n bytes the system takes (1 to
// n), or -1 to fail that write as a full disk does; closeFails makes a file's close fail
// (after the real close) as an I/O error does.
struct FaultPlan {
    std::function<long long(std::size_t n)> write;
    std::function<bool()> closeFails;
    // Called as a file write starts, before the output name is looked at (to change what
    // the name reaches between the read and the write).
    std::function<void()> beforeWrite;
    // Asked before the writer opens its output by name: an error code (errno on POSIX)
    // fails that open as the system would (a refused link), 0 lets it go ahead.
    std::function<int(const std::string& name)> openOutput;
    // Windows: called in place of ReplaceFileW with the names (UTF-8) of the file replaced
    // and of the replacement; it may change the files as the failure would and gives the
    // error code to report, or 0 to let ReplaceFileW run.
    std::function<unsigned long(const std::string& replaced, const std::string& replacement)> replace;
    // Asked before each flush of a durable write, with what is flushed ("file": the new
    // content, "folder": the folder after the rename): an error code fails that flush as
    // the system would, 0 lets it go ahead.
    std::function<int(const char* what)> flush;
};
extern FaultPlan* faultPlan;

}  // namespace sys
