// The system boundary that the programs call: the argument vector, whole-file read and
// write with the system's own error texts, new owner-only files, program, editor and key
// command runs, stream writes, the local clock. Each platform's side is split by job
// (posix_files.cpp, posix_process.cpp, posix_streams.cpp, posix_private_folder.cpp,
// linux.cpp; the same windows_*.cpp); the build picks one side. (The platforms' plain
// rules are in platform_rules.hpp, the threads in threads.hpp, the test seam in
// fault_plan.hpp.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secret_strings.hpp"
#include "common/core/utils/secure_bytes.hpp"
#include "common/outcome/outcome.hpp"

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
// the file that was read.
Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out,
                           const std::function<std::size_t(std::size_t)>& capacityFor = {},
                           FileIdentity* identity = nullptr);

// A regular file read at offsets, from several threads at once (a large text's parts):
// nothing where name does not open as one (the whole read then gives the message).
class FileAtOffsets {
public:
    static std::optional<FileAtOffsets> Open(const std::string& name);
    FileAtOffsets(FileAtOffsets&& other) noexcept;
    FileAtOffsets& operator=(FileAtOffsets&&) = delete;
    ~FileAtOffsets();
    // The size it had when it was opened.
    unsigned long long Size() const noexcept { return size_; }
    // Reads n bytes at offset to p: false where the file holds fewer there, or the read fails.
    bool ReadAt(unsigned long long offset, unsigned char* p, std::size_t n) const noexcept;

private:
    friend Result<void> ReadWholeFile(const std::string&, utils::SecureBytes&, std::size_t,
                                      std::optional<FileAtOffsets>&);
    FileAtOffsets(std::intptr_t handle, unsigned long long size) noexcept : handle_(handle), size_(size) {}
    std::intptr_t handle_;
    unsigned long long size_;
};

// ReadWholeFile's, except that a regular file of at least largeFrom bytes is not read: it
// is handed over open in large (out left as it was), for a reading in parts.
Result<void> ReadWholeFile(const std::string& name, utils::SecureBytes& out, std::size_t largeFrom,
                           std::optional<FileAtOffsets>& large);

// Fails where a key setting's file is this run's standard input (by any name), which
// reader (an action that reads standard input, "-i -") would also read. Nothing is read.
Result<void> CheckKeyFilesAreNotStandardInput(std::string_view reader);

// Reads standard input to its end and appends its bytes to out, as ReadWholeFile reads a
// file.
Result<void> ReadStandardInput(utils::SecureBytes& out);

// Writers that replace one file take turns, so that none loses another's update. A turn
// is an exclusive lock on the file that the name reaches, held until the turn goes (taken
// again where a rename replaced the file meanwhile). While another run holds it, it is
// tried again for at most waitMs, waiting called once when the wait begins; none when the
// wait ends first. A name that reaches nothing, or a file system that takes no lock,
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

// Writes the named file (size bytes, as source gives them) whole or not at all: a new
// temporary file beside it (prefix, ten random characters, ".tmp"), complete and closed,
// replaces it in one rename keeping its permissions, owner and group (Windows:
// ReplaceFileW); a new file gets 0644 under the umask. Where a rename would change what
// the file is (a device, hard links, what the new file cannot keep, a folder where nothing
// may be made) it is written in place, known first to fit. A failure leaves an existing
// file as it was (in place: one before the first byte). notInto is a file never written;
// a durable write is on the disk once it returns; under a turn (turn given) on a name
// that reached nothing, a file made meanwhile is never replaced.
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

// Writes bytes (or chunks from source until an empty one) as a new file that only its
// owner can read and write, complete or not at all: the bytes have no name until they
// are complete (an unnamed file linked into place on Linux, a delete-marked file renamed
// through its handle on Windows), and the step that names them never replaces. An
// existing name, there before or appearing meanwhile, fails and is left untouched.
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
// environment; a null entry is added at its end). A name without a folder is looked up
// in env's PATH, never in the current folder. POSIX: the process replaces itself with
// the program, so this returns only on failure; Windows: the program runs as a child in
// a job that ends with this process, and its exit code is returned. A failure carries
// its own status (127 not found, 126 cannot start). Windows: started is called once the
// child has its own copy of the environment, so that the caller wipes what env points
// into.
outcome::Result<int> StartProgram(const std::string& program, std::span<const std::string> args,
                                  std::vector<const char*>& env, const std::function<void()>& started = {});

// A tool's run (git), as a script runs it: program looked up in the folders of PATH as a
// program run's is (never the current folder), the arguments as given (args[0] the
// program), standard input empty, standard error the run's own or, quiet, none; what it
// printed on standard output and its exit status. Nothing where PATH finds no program.
struct ToolRun {
    int status = 0;
    std::string out;
};
Result<std::optional<ToolRun>> RunTool(std::string_view program, std::span<const std::string> args, bool quiet);

// How a command that a tool runs later (git's configuration) names the product's program
// called name ("env-decryptor", a fellow of the running one, beside it): by the name alone
// where PATH finds the running program by its own name, else by its absolute path in
// double quotes (forward slashes on Windows).
std::string ProgramInCommands(std::string_view name);

// Writes bytes as a new file that may be run (a git hook: mode 0777 less the umask on
// POSIX), made exclusively: an existing name fails and is left untouched.
Result<void> WriteNewExecutable(const std::string& name, std::span<const unsigned char> bytes);

// A new folder of this user's alone, for a plaintext that must not reach a disk: in
// memory where the system has a folder there for the user (POSIX $XDG_RUNTIME_DIR or
// /dev/shm), else in the temporary folder; its name starts with prefix. From the moment
// it exists until RemovePrivateFolder, whatever ends the run removes it first (but
// SIGKILL or a power loss): every signal that ends a process on POSIX, the console's
// closing and Ctrl+C on Windows. One such folder at a time.
Result<std::string> MakePrivateFolder(std::string_view prefix);
// Whether nothing has the name, in a folder that is there (a file may be made under it).
bool Absent(const std::string& name);

// Writes bytes as a new file of the owner's alone, made exclusively: for a file in a
// private folder, where its name is no one else's to see.
Result<void> WritePrivateFile(const std::string& name, std::span<const unsigned char> bytes);

// The name of a file called name in folder.
std::string InFolder(const std::string& folder, std::string_view name);
// Overwrites every regular file below folder with zeros and removes it (a link as a
// link, never followed), then the folders, at any depth, in bounded time; the folder's
// guard ends. What could not be removed fails, saying it holds plaintext.
Result<void> RemovePrivateFolder(const std::string& folder);

// How an editor ended: its exit status, or the signal that ended it.
struct EditorEnd {
    bool bySignal = false;
    int code = 0;
};
// Runs the editor command line (a user's setting) with args after its own words (the
// file to edit last), env as its environment and only the standard streams, and waits
// for it; the editor gets no core file. POSIX: through /bin/sh in a process group of its
// own that holds the terminal; a signal that ends the run is passed on to the editor's
// group, and the run ends once the private folder is removed. Windows: the command split
// by Windows' rules, its program looked up as a program run's.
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
// is decrypted (Windows: a batch file cannot carry every temporary folder's name; POSIX:
// always).
Result<void> CheckEditorCommand(std::string_view command, std::span<const char* const> env);

// Runs a key setting's command (setting: its name, "NAME_COMMAND") with the environment
// env and gives what it printed on standard output, at most 64 KiB, in wiping storage.
// POSIX: /bin/sh -c COMMAND; Windows: the command split by Windows' rules, its program
// looked up as an editor's. Its standard input is this process's where that is a
// terminal, else empty; no other descriptor or handle is passed on. Nothing of the output
// is kept on a failure; a command that prints too much or outlives its time is ended.
Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command,
                                         std::span<const char* const> env);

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
