// The system boundary that the programs call: the argument vector, whole-file read and
// write with the system's own error texts, new owner-only files, program runs, stream
// writes, the local clock. posix.cpp and windows.cpp implement it; the build picks one.
// (The platforms' plain rules are in platform_rules.hpp, the test seam in fault_plan.hpp.)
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
#include "common/outcome/outcome.hpp"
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
// The last component of a file name by the platform's rules (Windows: either separator,
// after a drive).
std::string FileBaseName(std::string_view name);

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

// Fails where a key setting's file is this run's standard input (/dev/stdin, /dev/fd/0,
// or another name of what standard input is), which reader (an action that reads standard
// input, "-i -") would also read: "KEY_FILE_SETTING: PATH is standard input, which READER
// reads too". Nothing is read.
Result<void> CheckKeyFilesAreNotStandardInput(std::string_view reader);

// Reads standard input to its end and appends its bytes to out, as ReadWholeFile reads a
// file. Failure: "read standard input: TEXT".
Result<void> ReadStandardInput(utils::SecureBytes& out);

// Writers that replace one file take turns, so that none loses another's update. A turn
// is an exclusive lock on the file that the name reaches (POSIX flock; Windows LockFileEx
// on one byte far past any end of file, on a handle that lets readers and the replacing
// step in), held until the turn goes: it is taken again where the name reaches another
// file once it is held (a rename replaced the file meanwhile). While another run holds
// it, it is tried again every few milliseconds for at most waitMs, and waiting is called
// once when the wait begins; none when the wait ends first. A name that reaches nothing
// (or that cannot be opened: the write tells why), or a file system that takes no lock,
// gives a turn that holds nothing.
class WriteTurn {
public:
    WriteTurn() = default;
    WriteTurn(WriteTurn&& other) noexcept { take(other); }
    WriteTurn& operator=(WriteTurn&& other) noexcept {
        if (this != &other) letGo(), take(other);
        return *this;
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { letGo(); }
    bool Held() const { return handle_ != kNone; }
    // Whether the name reached nothing: the write that follows makes the file, and never
    // replaces one that another writer made meanwhile.
    bool ReachedNothing() const { return reachedNothing_; }
    // The file that the lock is on.
    const FileIdentity& Identity() const { return identity_; }

private:
    friend std::optional<WriteTurn> TakeWriteTurn(const std::string&, long long, const std::function<void()>&);
    static constexpr long long kNone = -1;
    void take(WriteTurn& other) noexcept {
        handle_ = std::exchange(other.handle_, kNone);
        identity_ = other.identity_;
        reachedNothing_ = other.reachedNothing_;
    }
    // Closes the descriptor or handle, which lets the lock go (one file per platform).
    void letGo() noexcept;
    long long handle_ = kNone;  // a descriptor or a handle
    FileIdentity identity_;
    bool reachedNothing_ = false;
};
std::optional<WriteTurn> TakeWriteTurn(const std::string& name, long long waitMs, const std::function<void()>& waiting);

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
// opened for the checks is compared with notInto first. A durable write survives a power
// loss once it returns: the new content is flushed before it takes the name (in place:
// after it is cut to size), and the folder after the rename (Windows: FlushFileBuffers,
// and the rename with write-through); "fsync NAME: TEXT" when a flush fails, the old file
// as it was where that comes before the rename. Other writes are not flushed.
// Failures: "open NAME: TEXT", "write NAME: TEXT", "close NAME: TEXT" (a close failure
// after a failed write is not reported); a failure before the first byte of an in-place
// write, and every failure of a replacing write, leaves an existing output as it was.
// The temporary file's name is prefix, ten random letters or digits, then ".tmp".
// A writer that holds a turn on the name (turn given) writes in place under the turn's
// lock, taking no second one; under a turn on a name that reached nothing the file is
// made without replacing one made meanwhile ("open NAME: TEXT", the system's "file
// exists"), so that the writer that comes second reads the first one's file.
enum class Durability { Plain, Durable };
Result<void> WriteWholeFile(const std::string& name, std::string_view prefix, std::size_t size,
                            const ChunkSourceMaker& source, const NotInto* notInto = nullptr,
                            Durability durability = Durability::Plain, const WriteTurn* turn = nullptr);

inline Result<void> WriteWholeFile(const std::string& name, std::string_view prefix,
                                   std::span<const unsigned char> bytes, const NotInto* notInto = nullptr,
                                   Durability durability = Durability::Plain, const WriteTurn* turn = nullptr) {
    return WriteWholeFile(
        name, prefix, bytes.size(),
        [bytes]() -> ChunkSource { return [rest = bytes]() mutable { return std::exchange(rest, {}); }; }, notInto,
        durability, turn);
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
// A named temporary file is called as WriteWholeFile's, after prefix.
// The bytes may come as chunks, from source until an empty one.
Result<void> WriteNewFile(const std::string& name, std::string_view prefix, const ChunkSource& source);
inline Result<void> WriteNewFile(const std::string& name, std::string_view prefix,
                                 std::span<const unsigned char> bytes) {
    return WriteNewFile(name, prefix, ChunkSource([rest = bytes]() mutable { return std::exchange(rest, {}); }));
}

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
outcome::Result<int> StartProgram(const std::string& program, std::span<const std::string> args,
                                  std::vector<const char*>& env, const std::function<void()>& started = {});

// A new folder of this user's alone, for a plaintext that must not reach a disk: POSIX
// 0700 inside $XDG_RUNTIME_DIR when that is a folder in memory (tmpfs, ramfs) that the
// user owns and no one else may write, else inside /dev/shm when that is in memory, else
// inside $TMPDIR or /tmp; Windows under the user's temporary folder with a protected DACL
// for the current user alone. Its name starts with prefix. From the moment it exists until
// RemovePrivateFolder, whatever ends the run removes it first (but SIGKILL or a power
// loss): on POSIX every signal whose default action ends the process, from a handler that
// makes only async-signal-safe calls on a descriptor of the folder opened here; on Windows
// the console's closing, Ctrl+C and Ctrl+Break while no editor runs. One such folder at
// a time. Failure: "private folder: TEXT".
Result<std::string> MakePrivateFolder(std::string_view prefix);
// Whether nothing has the name, in a folder that is there (a file may be made under it).
bool Absent(const std::string& name);

// Writes bytes as a new file of the owner's alone (0600; on Windows WriteNewFile's), made
// exclusively: for a file in a private folder, where its name is no one else's to see.
// Failures: "open NAME: TEXT", "write NAME: TEXT".
Result<void> WritePrivateFile(const std::string& name, std::span<const unsigned char> bytes);

// The name of a file called name in folder.
std::string InFolder(const std::string& folder, std::string_view name);
// Overwrites every regular file below folder with zeros and removes it (a link is removed
// as a link, never followed), then the folders, at any depth, in bounded time with
// signals held back for at most a moment; the folder's guard ends. What could not be
// removed fails: "could not remove FOLDER: TEXT (it holds plaintext)".
Result<void> RemovePrivateFolder(const std::string& folder);

// How an editor ended: its exit status, or the signal that ended it.
struct EditorEnd {
    bool bySignal = false;
    int code = 0;
};
// Runs the editor command line (a user's setting) on file, with env as its environment
// and only the standard streams, and waits for it; the editor gets no core file. POSIX:
// /bin/sh -c 'COMMAND "$@"' COMMAND FILE in a process group of its own, which holds the
// terminal while it runs, so that the shell parses the command; SIGINT and SIGQUIT are
// the editor's; on SIGHUP or SIGTERM the signal is passed on to the editor's group, the
// editor waited for at most 5 seconds (then killed), the private folder removed, and the
// process ends as that signal ends it. Windows: the command split by Windows' rules, its
// program looked up as a program run's (a batch file through cmd.exe), the file's name
// appended; when the console closes the editor is ended and the private folder removed.
// Failure (Windows): "cannot start editor NAME: TEXT".
// args come after the command's own words (the file to edit last).
Result<EditorEnd> RunEditor(std::string_view command, std::span<const std::string> args,
                            std::span<const char* const> env);

// The editor that runs when the user names none, and whether it needs a terminal on
// standard input and output (POSIX vi; Windows notepad.exe does not).
struct DefaultEditorCommand {
    std::string_view command;
    bool needsTerminal;
};
DefaultEditorCommand DefaultEditor();

// The file name of the program that an editor command's first word runs, found on the
// PATH that env gives with links followed (POSIX), without ".exe" (Windows); empty where
// none is found.
std::string EditorProgramName(std::string_view command, std::span<const char* const> env);

// Whether the named file could be written by WriteWholeFile, known without changing it: an
// existing regular file that cannot be opened for writing, or a missing one in a folder
// where nothing may be made, fails with the open message the write would give.
Result<void> CheckWritable(const std::string& name);

// Whether RunEditor can run command with a private folder's file, known before anything
// is decrypted. Windows: a batch file runs through cmd.exe, which cannot carry a "%" in
// the temporary folder unchanged: "the temporary folder PATH (from TMP) holds a character
// that cmd.exe changes: a batch file cannot be the editor". POSIX: always.
Result<void> CheckEditorCommand(std::string_view command, std::span<const char* const> env);

// Runs a key setting's command (setting: its name, "NAME_COMMAND") and gives what it
// printed on standard output, at most 64 KiB, in wiping storage. POSIX: /bin/sh -c
// COMMAND; Windows: the command split by Windows' rules, its program looked up as an
// editor's (a batch file through cmd.exe). Its standard error is this process's; its
// standard input this process's where that is a terminal, else empty (/dev/null, NUL);
// its environment this process's without any key setting; no other descriptor or handle.
// Failures (nothing of the output kept): "SETTING failed: exit status N", "SETTING
// failed: ended by signal N", "SETTING failed: program not found: NAME", "SETTING failed:
// cannot start NAME: TEXT", "SETTING printed more than 64 KiB" (the command is ended).
Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command);

// Windows: what the console handler does for event (CTRL_C_EVENT...), called as the
// system calls it: for the tests, since wine raises no console events. POSIX: nothing.
void OnConsoleEvent(unsigned long event);

// One line of standard input without its line end, in wiping storage; none at the end of
// input; prompt first on standard error. Without echo, at a terminal the typed text is not
// shown: echo goes off (what was typed before, and shown, is dropped) before the prompt
// appears, so what is typed once it shows is kept.
std::optional<utils::SecureBytes> ReadLine(bool echo, std::string_view prompt = {});

// Whether the stream is a terminal (on Windows a console).
bool IsTerminal(Stream stream);

// Writes all bytes to the stream; on failure the rest is dropped and the error says why.
Result<void> WriteStream(Stream stream, std::string_view bytes);

// Writes what a program was asked for (a text, a value, names) to standard output. A
// reader that has gone is no failure to report: the failure says so (Report::BrokenPipe),
// and the process then ends through EndAfterBrokenPipe. On POSIX a process started with
// SIGPIPE ignored gets "write stdout: broken pipe" instead, as cat does.
outcome::Result<void> WriteText(std::string_view bytes);
// Ends the process as a write to a pipe without a reader ends it: by SIGPIPE on POSIX,
// with status 1 on Windows (what it returns is the status, where the process goes on).
int EndAfterBrokenPipe();

// The local date and time of t (now when not given) as YYYY/MM/DD HH:MM:SS.
std::string LocalTimestamp(std::optional<long long> t = std::nullopt);

}  // namespace sys
