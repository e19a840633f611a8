// The rules of each platform as plain functions over strings, so that their tables run
// on every build: POSIX names and folders; Windows program names, the command line split
// and quoted, UTF-16, console pieces, long names, program lookup, batch names, the
// environment block and an owner-only security descriptor. The system layer's two sides
// use them; nothing here touches the system.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/utils/error.hpp"
#include "common/core/utils/secret_strings.hpp"

namespace sys {

using utils::Result;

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
// The folder part of a POSIX file name ("/" separators only), "." when it has none.
std::string PosixFolderOf(std::string_view name);

// What a Windows console event does while a private folder exists: the console's
// closing, a logoff or a shutdown always removes the folder (and ends an editor that
// runs) before the process ends; Ctrl+C and Ctrl+Break are the editor's while one runs,
// and otherwise end the run the same way.
enum class ConsoleEventAction { LeaveToEditor, CleanUpAndEnd };
ConsoleEventAction WindowsConsoleEventAction(unsigned long event, bool editorRuns);

// What the cleanup of a private folder does with an entry, by its Windows attributes: a
// reparse point (a link, a junction) is removed as a link and never followed, a folder is
// emptied and removed, a file is zero-filled and deleted.
enum class PrivateEntryAction { RemoveLink, RemoveLinkFolder, EmptyAndRemoveFolder, WipeAndDelete };
PrivateEntryAction WindowsPrivateEntryAction(unsigned long attributes);

// The command that cmd.exe /d /v:off /s /c runs for a batch file with its arguments:
// the whole in one pair of quotes that /s takes off, every word in quotes of its own, so
// that "&", "^", "(" and spaces in a word stay part of it. A "%" cannot be carried
// unchanged through cmd ("%OS%" is expanded even in quotes): CmdCarriesUnchanged says
// whether a word can.
// The handles a child inherits on Windows: the standard ones given, each once, without
// the null and invalid ones (a list with a repeat or a null one is refused by Windows).
std::vector<void*> InheritedHandleList(void* in, void* out, void* err);

std::string CmdBatchLine(std::span<const std::string> args);
bool CmdCarriesUnchanged(std::string_view word);

// Why a program cannot be given env (its "NAME=value" entries) with args, where the system
// takes at most oneLimit units for one entry and allLimit for the whole, each entry and
// argument counted with its NUL: "its environment is too large (BIG holds 200,000 bytes;
// this system takes at most 131,072 for one variable)", or "(N bytes with the arguments;
// this system takes at most M)"; empty where both fit. With utf16, an entry is counted in
// UTF-16 characters without its NUL (Windows' limit for one variable), and named so.
std::string EnvironmentTooLarge(std::span<const std::string> args, std::span<const char* const> env,
                                std::size_t oneLimit, std::size_t allLimit, bool utf16 = false);
// The setting that limits each key command's time, and its reading: a whole number of
// seconds (0: no limit); not set, 60 where standard input is no terminal and none where it
// is one (a store may ask for a passphrase). Failure: "SETTING: not a whole number of
// seconds: VALUE".
inline constexpr const char* kKeyCommandTimeoutSetting = "ENV_ENCRYPTOR_KEY_COMMAND_TIMEOUT";
Result<long long> KeyCommandTimeout(std::optional<std::string_view> value, bool terminal);
// The name a key command's "program not found" gives for its first word: the word where it
// is at most 64 characters and not hexadecimal digits alone (with or without 0x: a key
// pasted into the setting by mistake), else "(the first word of SETTING)".
std::string KeyCommandNotFound(const std::string& setting, std::string_view firstWord);

// n with a comma every three digits.
std::string WithThousands(std::size_t n);

}  // namespace sys
