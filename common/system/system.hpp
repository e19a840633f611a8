// What differs between POSIX and Windows: the argument vector, whole-file read and
// write with the system's own error texts, stream writes, the local clock, settings.
// posix.cpp and windows.cpp implement it; the build picks one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/system/secret_strings.hpp"

namespace sys {

using utils::Result;

enum class Stream { In, Out, Err };  // In: for IsTerminal only

// Once at start: a closed standard output must not end the process (SIGPIPE); a
// standard stream closed by the caller stays closed to WriteStream.
void InitProcess();

// The process argument vector as UTF-8, program path first, in wiping storage: the
// values of -e may be secrets.
utils::SecretStrings Arguments(int argc, char** argv);

// The name the help screens show, from the first element of the argument vector.
std::string ProgramName(std::string_view first);

// Which file a handle reaches, whatever name it was opened by: the device and inode on
// POSIX, the volume serial number and the 128-bit file id on Windows.
struct FileIdentity {
    unsigned long long volume = 0;
    unsigned char id[16] = {};
    bool operator==(const FileIdentity&) const = default;
};

// Reads the named file to its end and appends its bytes to out. capacityFor, given
// the size the file reports, says how large out should be reserved, so the bytes land
// in the buffer that is used afterwards. identity, when given, receives the identity of
// the file that was read. Failures: "open NAME: TEXT", "read NAME: TEXT".
Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor = {},
                           FileIdentity* identity = nullptr);

// Reads standard input to its end and appends its bytes to out, as ReadWholeFile reads a
// file. Failure: "read standard input: TEXT".
Result<void> ReadStandardInput(utils::SecureBytes& out);

// The bytes to write, chunk by chunk until an empty one. A writer may have to start
// over (a rename that the file system refuses), so it asks for a fresh source.
using ChunkSource = std::function<std::span<const unsigned char>()>;
using ChunkSourceMaker = std::function<ChunkSource()>;

// A file that a writer must not write into or replace, and the error that refuses it.
struct NotInto {
    FileIdentity identity;
    std::string message;
};

// Writes the named file (size bytes, as source gives them) whole or not at all. What the
// name names is found by opening it, so the system follows links with its own
// protections. The content goes into a new temporary file in the folder of that file,
// which only once complete and closed replaces it in one rename, keeping an existing
// file's permission bits, owner and group (Windows: ReplaceFileW, which keeps attributes
// and ACL, its own failures never deleting the only copy of either content). A new file
// gets 0644 under the umask. Where a rename would change what the file is (a device, a
// FIFO, NUL, a file with several hard links, one whose owner, group or extended
// attributes the new file cannot get, a folder where nothing may be created, a rename
// the file system refuses) the file is written in place, under a lock that is never
// waited for: a regular file is first known to take size bytes (size limit, space
// reserved), then written over from its start and cut to size at the end. The file
// opened for the checks is compared with notInto first. No fsync is made.
// Failures: "open NAME: TEXT", "write NAME: TEXT", "close NAME: TEXT" (a close failure
// after a failed write is not reported); a failure before the first byte of an in-place
// write, and every failure of a replacing write, leaves an existing output as it was.
Result<void> WriteWholeFile(const std::string& name, std::size_t size, const ChunkSourceMaker& source,
                            const NotInto* notInto = nullptr);

inline Result<void> WriteWholeFile(const std::string& name, std::span<const unsigned char> bytes,
                                   const NotInto* notInto = nullptr) {
    return WriteWholeFile(
        name, bytes.size(),
        [bytes]() -> ChunkSource { return [rest = bytes]() mutable { return std::exchange(rest, {}); }; }, notInto);
}

// Writes bytes as a new file that only its owner can read and write (0600 whatever the
// umask; on Windows a protected DACL that grants the current user alone), complete or
// not at all: the bytes go into an owner-only temporary file in the same folder that has
// no name until it is complete (on Linux an unnamed file linked to the name; on Windows a
// file marked for deletion until complete, then renamed through its handle), put in
// place by a step that never replaces. Only a Linux file system without unnamed files
// takes a named temporary file, removed on every failure. A name that cannot be made
// (empty, too long, in a missing folder) fails before any byte is written; an existing
// name, there before or appearing meanwhile, fails with "open NAME: TEXT" (the system's
// "file exists") and is left untouched: "write NAME: TEXT", "close NAME: TEXT".
Result<void> WriteNewFile(const std::string& name, std::span<const unsigned char> bytes);

// The process's own environment, entry by entry ("NAME=value", each ended by a NUL), as
// UTF-8: the process's own strings on POSIX, UTF-8 copies kept in storage on Windows.
// (On POSIX a view of the process's own list, which nothing may change meanwhile.)
std::span<const char* const> Environment(utils::SecretStrings& storage, std::vector<const char*>& list);

// Whether environment names are one name whatever their case (Windows: Path is PATH).
bool EnvironmentNamesIgnoreCase();

// Runs program with args (its argument vector, args[0] included) and env (its whole
// environment, "NAME=value" entries). A name without a folder is looked up in the
// folders of PATH as env gives it, never in the current folder. POSIX: the process
// replaces itself with the program (the protections of InitProcess undone first), so
// this returns only on failure. Windows: the program runs as a child, in a job that ends
// it when this process ends, and its exit code is returned. Failures end with their own
// status after the failure line: "program not found: NAME" (127), "cannot start NAME:
// TEXT" (126; also when a candidate was refused for want of permission), and on Windows
// "cannot run a batch file: NAME" (126). Each entry of env is ended by a NUL; env gets a
// null entry at its end (the form exec takes it in). Windows: started is called once the
// child has its own copy of the environment and before it runs and is waited for, so
// that the caller wipes what env points into; env is not used after it.
Result<int> RunProgram(const std::string& program, std::span<const std::string> args, std::vector<const char*>& env,
                       const std::function<void()>& started = {});

// The error of a program run that ends with status after its failure line.
std::unexpected<utils::Error> RunFailure(std::string message, int status);

// Whether the stream is a terminal (on Windows a console).
bool IsTerminal(Stream stream);

// Writes all bytes to the stream; on failure the rest is dropped and the error says why.
Result<void> WriteStream(Stream stream, std::string_view bytes);

// Writes what a program was asked for (a text, a value, names) to standard output. A
// reader that has gone is no failure to report: the error has no message and the status
// kBrokenPipe, and the process then ends through EndAfterBrokenPipe. On POSIX a process
// started with SIGPIPE ignored gets "write stdout: broken pipe" instead, as cat does.
Result<void> WriteText(std::string_view bytes);
inline constexpr int kBrokenPipe = -141;
// Ends the process as a write to a pipe without a reader ends it: by SIGPIPE on POSIX,
// with status 1 on Windows (what it returns is the status, where the process goes on).
int EndAfterBrokenPipe();

// The local date and time of t (now when not given) as YYYY/MM/DD HH:MM:SS.
std::string LocalTimestamp(std::optional<long long> t = std::nullopt);

// The value of a setting (environment variable), if set.
std::optional<std::string> GetSetting(const char* name);

// The values of several settings, in wiping storage (they may be secrets): values[i]
// for names[i], none where it is not set.
void ReadSettings(std::span<const char* const> names, std::span<std::optional<utils::SecureBytes>> values);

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
};
extern FaultPlan* faultPlan;

// Platform rules as plain functions, usable and tested on every platform.
std::string PosixBaseName(std::string_view path);
std::string WindowsProgramName(std::string_view path);
// The process command line split into arguments by the rules of Windows programs.
utils::SecretStrings SplitWindowsCommandLine(std::string_view line);
// An unpaired surrogate becomes U+FFFD; so does a byte that is not valid UTF-8.
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-8 text as UTF-16 pieces of at most maxUnits units (at least 2) for a console
// write: a character is never split between two pieces; a byte that is not valid
// UTF-8 becomes U+FFFD.
std::vector<std::u16string> ConsolePieces(std::string_view utf8, std::size_t maxUnits);
// The name to open for a Windows file name, given the full path the system makes of
// it: a name that starts with \\?\ or \\.\, or whose full path is shorter than 248
// UTF-16 units, as given; a longer one through its full path with the \\?\ prefix
// (\\?\UNC\ for \\server\share), where the old 260-unit limit does not apply.
std::u16string WindowsOpenName(std::u16string_view name, std::u16string_view fullPath);
// The command line that SplitWindowsCommandLine splits back into exactly args.
std::string QuoteCommandLine(std::span<const std::string> args);
// Whether a program name is a batch file, which cmd.exe would parse again: ".bat" or
// ".cmd" without case after trailing dots and spaces are stripped.
bool IsWindowsBatchName(std::string_view name);
// The files a Windows program name may be, in the order they are tried: a name with a
// folder (or a drive) as given; any other in each folder of pathValue (";"-separated,
// empty entries and quotes skipped), never the current folder; a name without an
// extension with ".com", then ".exe".
std::vector<std::string> WindowsProgramCandidates(std::string_view name, std::string_view pathValue);
// A Windows environment block: entries sorted by name without case, the first of equal
// names kept, each ended by a NUL and the block by one more.
std::u16string WindowsEnvironmentBlock(std::span<const char* const> entries);

// The security descriptor of a file only its owner may use, in the system's string
// form: the user as owner, a protected DACL (nothing inherited) with one entry that
// grants that user full access.
std::u16string OwnerOnlySecurityDescriptor(std::u16string_view userSid);
// The folder part of a file name, "." when it has none (POSIX separators, or both
// separators and a drive on Windows).
std::string PosixFolderOf(std::string_view name);

}  // namespace sys
