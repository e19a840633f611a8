// The Windows side of the system layer: the process as it starts, the argument vector and
// the environment, a program run (a waited child in a job that ends it with this process,
// inheriting the standard handles alone) and an editor's run.
#include <algorithm>

#include "common/core/utils/settings.hpp"
#include "common/system/windows_internal.hpp"
#include "common/text/text.hpp"

namespace sys {

using namespace windows;

FaultPlan* faultPlan = nullptr;

void InitProcess() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

utils::SecretStrings Arguments(int, char**) {
    const wchar_t* line = GetCommandLineW();
    // The command line holds the values of -e: its UTF-8 copy is wiped once split.
    std::string utf8 = narrow(line, wcslen(line));
    utils::SecretStrings args = SplitWindowsCommandLine(utf8);
    utils::Wipe(utf8.data(), utf8.capacity());
    if (args.empty()) {
        // An empty command line: the vector holds the executable's full path alone.
        std::wstring path(32768, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        args.emplace_back(narrow(path.data(), n));
    }
    return args;
}

std::string ProgramName(std::string_view first) { return WindowsProgramName(first); }

std::string FileBaseName(std::string_view name) { return WindowsProgramName(name); }

std::span<const char* const> Environment(utils::SecretStrings& storage, std::vector<const char*>& entries) {
    entries.clear();
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    std::size_t n = 0;
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) ++n;
    storage.reserve(n);  // never grows: the views stay valid
    entries.reserve(n);
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1)
        entries.push_back(storage.emplace_back(narrow(p, wcslen(p))).c_str());
    FreeEnvironmentStringsW(block);
    return entries;
}

bool EnvironmentNamesIgnoreCase() { return true; }

namespace {

// The decryptor outlives Ctrl+C and Ctrl+Break and waits: the console delivers the event
// to the child as well, which decides for itself. (A handler, not
// SetConsoleCtrlHandler(NULL, TRUE), which the child would inherit. Wine raises no
// console control event without a console, so the tests check the job object instead.)
BOOL WINAPI outliveControlEvents(DWORD) { return TRUE; }

// The system's text for a program that could not be started, with the program's name
// where its placeholder stands ("Bad EXE format for %1.").
std::string startText(const std::string& program, DWORD code) {
    std::string text = systemText(code);
    for (std::size_t at = 0; (at = text.find("%1", at)) != std::string::npos; at += program.size())
        text.replace(at, 2, program);
    return text;
}

// "cannot start NAME: TEXT" (126).
std::unexpected<outcome::Failure> cannotStart(const std::string& program, DWORD code) {
    return outcome::Fail("cannot start " + program + ": " + startText(program, code), outcome::Status::CannotStart);
}

// The value of PATH in a "NAME=value" environment, names without case.
std::string_view pathOf(std::span<const char* const> env) {
    for (std::string_view e : env)
        if (e.size() >= 5 && e[4] == '=' && text::EqualWithoutAsciiCase(e.substr(0, 4), "PATH")) return e.substr(5);
    return {};
}

// The file that a program name runs, found as the program run looks for it (the full
// path with the long-name prefix where it needs one), or the failure of the run.
// The first candidate that is a file, as a full path with the long-name prefix where it
// needs one (empty: none); denied is set where a candidate was refused for want of rights.
std::wstring firstFileOf(const std::vector<std::string>& candidates, bool& denied) {
    for (const std::string& candidate : candidates) {
        const std::wstring name = openName(candidate);
        const DWORD attrs = GetFileAttributesW(name.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            if (GetLastError() == ERROR_ACCESS_DENIED) denied = true;
            continue;
        }
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return longName(fullPathOf(name));
    }
    return {};
}

// The candidates of a name that may be a batch file named without its extension.
std::vector<std::string> batchCandidates(const std::string& program, std::string_view path) {
    std::vector<std::string> candidates;
    for (std::string_view ext : {".bat", ".cmd"})
        for (const std::string& c : WindowsProgramCandidates(program + std::string(ext), path)) candidates.push_back(c);
    return candidates;
}

outcome::Result<std::wstring> findProgram(const std::string& program, std::string_view path) {
    auto batch = [&] { return outcome::Fail("cannot run a batch file: " + program, outcome::Status::CannotStart); };
    bool denied = false;
    if (std::wstring resolved = firstFileOf(WindowsProgramCandidates(program, path), denied); !resolved.empty()) {
        if (IsWindowsBatchName(narrow(resolved.data(), resolved.size()))) return batch();
        return resolved;
    }
    if (denied) return cannotStart(program, ERROR_ACCESS_DENIED);
    // A bare name that finds only a batch file is one: refused as such, not "not found".
    if (program.find_first_of("\\/:.") == std::string::npos &&
        !firstFileOf(batchCandidates(program, path), denied).empty())
        return batch();
    return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
}

// Starts resolved suspended with the command line and the environment block, inheriting
// the standard handles alone (made inheritable for it); false with the error code set
// where it cannot be started.
bool startSuspended(const std::wstring& resolved, std::wstring& commandLine, std::u16string& block, DWORD flags,
                    PROCESS_INFORMATION& child, HANDLE in = GetStdHandle(STD_INPUT_HANDLE),
                    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), HANDLE err = GetStdHandle(STD_ERROR_HANDLE)) {
    std::vector<void*> handles = InheritedHandleList(in, out, err);
    for (void* h : handles) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = !handles.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                  handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    if (listed) startup.lpAttributeList = attributes;
    // No standard handle at all: nothing is inherited.
    const BOOL created = CreateProcessW(
        resolved.c_str(), commandLine.data(), nullptr, nullptr, listed ? TRUE : FALSE,
        flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
        block.data(), nullptr, &startup.StartupInfo, &child);
    const DWORD code = GetLastError();
    if (listed) DeleteProcThreadAttributeList(attributes);
    SetLastError(code);
    return created != FALSE;
}

// How a child run in a job ended: its exit code, or the step that failed (0: none) and the
// system's error code.
struct ChildEnd {
    DWORD failed = 0;
    DWORD exitCode = 1;
};

// Runs resolved with the command line and the environment block as a child in a job that
// ends it when this process ends (jobRuns is told the job while the child runs), and waits
// for it. The block is wiped as soon as the child has its own copy, before it runs, and
// started is called then.
ChildEnd runChildInJob(const std::wstring& resolved, std::wstring& commandLine, std::u16string& block, DWORD flags,
                       const std::function<void()>& started, const std::function<void(HANDLE)>& jobRuns) {
    auto wipeBlock = [&] {
        utils::Wipe(block.data(), block.size() * sizeof(char16_t));
        std::u16string().swap(block);
    };
    const Handle job(CreateJobObjectW(nullptr, nullptr));  // not inherited: no security attributes
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD code = GetLastError();
        wipeBlock();
        return {code, 1};
    }
    PROCESS_INFORMATION child{};
    const bool created = startSuspended(resolved, commandLine, block, flags, child);
    const DWORD code = created ? 0 : GetLastError();
    // The child has its own copy now: every copy of the values here goes before it runs.
    wipeBlock();
    if (started) started();
    if (!created) return {code, 1};
    const Handle process(child.hProcess), thread(child.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD assign = GetLastError();
        TerminateProcess(process.get(), 1);
        return {assign, 1};
    }
    if (jobRuns) jobRuns(job.get());
    ResumeThread(thread.get());
    WaitForSingleObject(process.get(), INFINITE);
    ChildEnd end;
    GetExitCodeProcess(process.get(), &end.exitCode);
    if (jobRuns) jobRuns(nullptr);
    return end;
}

outcome::Result<int> runInJob(const std::string& program, const std::wstring& resolved, std::wstring commandLine,
                              std::u16string& block, const std::function<void()>& started) {
    SetConsoleCtrlHandler(outliveControlEvents, TRUE);
    const ChildEnd end = runChildInJob(resolved, commandLine, block, CREATE_DEFAULT_ERROR_MODE, started, {});
    if (end.failed == ERROR_FILE_NOT_FOUND || end.failed == ERROR_PATH_NOT_FOUND)
        return outcome::Fail("program not found: " + program, outcome::Status::NotFound);
    if (end.failed != 0) return cannotStart(program, end.failed);
    return static_cast<int>(end.exitCode);
}

}  // namespace

outcome::Result<int> StartProgram(const std::string& program, std::span<const std::string> args,
                                  std::vector<const char*>& env, const std::function<void()>& started) {
    auto resolved = findProgram(program, pathOf(env));
    if (!resolved) return std::unexpected(resolved.error());
    // A variable is at most 32,767 characters, its name and "=" included; the block as a
    // whole has no limit.
    if (const std::string reason = EnvironmentTooLarge({}, env, 32767, SIZE_MAX, true); !reason.empty())
        return outcome::Fail("cannot start " + program + ": " + reason, outcome::Status::CannotStart);
    std::u16string block = WindowsEnvironmentBlock(env);
    return runInJob(program, *resolved, wide(QuoteCommandLine(args)), block, started);
}

int EndAfterBrokenPipe() { return 1; }

namespace {

// The editor's program: the file its first word runs (a batch file too), or nothing.
std::wstring editorProgram(const std::string& program, std::string_view path) {
    std::vector<std::string> candidates = WindowsProgramCandidates(program, path);
    if (program.find_first_of("\\/:.") == std::string::npos || IsWindowsBatchName(program))
        for (const std::string& c : batchCandidates(program, path)) candidates.push_back(c);
    bool denied = false;
    return firstFileOf(candidates, denied);
}

// The command line that runs resolved (the file args[0] names) with args: a batch file
// through cmd.exe, every word in quotes of its own (resolved becomes cmd.exe), else the
// words quoted by Windows' rules. A word that cmd.exe cannot carry unchanged is returned,
// and nothing is set.
std::optional<std::string> commandLineOf(const std::vector<std::string>& args, std::wstring& resolved,
                                         std::wstring& line) {
    if (!IsWindowsBatchName(narrow(resolved.data(), resolved.size()))) {
        line = wide(QuoteCommandLine(args));
        return std::nullopt;
    }
    for (const std::string& a : args)
        if (!CmdCarriesUnchanged(a)) return a;
    std::vector<std::string> batchArgs(args);
    batchArgs[0] = narrow(resolved.data(), resolved.size());
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    line = L"cmd.exe /d /v:off /s /c " + wide(CmdBatchLine(batchArgs));
    resolved = std::wstring(system) + L"\\cmd.exe";
    return std::nullopt;
}

}  // namespace

Result<void> CheckEditorCommand(std::string_view command, std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return {};
    const std::wstring program = editorProgram(std::string(words[0]), pathOf(env));
    if (program.empty() || !IsWindowsBatchName(narrow(program.data(), program.size()))) return {};
    const std::wstring base = temporaryBase();
    const std::string folder = narrow(base.data(), base.size());
    if (!CmdCarriesUnchanged(folder))
        return utils::Fail("the temporary folder " + folder + " (from " + temporarySource() +
                           ") holds a character that cmd.exe changes: a batch file cannot be the editor");
    return {};
}

namespace {

enum class CommandEnd { Exited, TooMuch, TimedOut };

// Reads a key command's output from reading into printed until the command has ended and
// its output with it; once the command's own process has exited, what it left running is
// given a second more. The job ends with this process (its closing kills it) and on the
// time limit (limitSeconds, 0: none), never on a normal end: an agent the store started
// keeps running.
CommandEnd readCommandOutput(HANDLE reading, HANDLE process, long long limitSeconds, utils::SecureBytes& printed) {
    const ULONGLONG start = GetTickCount64();
    std::optional<ULONGLONG> exitedAt;
    bool ended = false;
    utils::SecureBytes buf(4096);  // (wiped as it goes)
    while (!(ended && exitedAt)) {
        if (!exitedAt && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) exitedAt = GetTickCount64();
        if (exitedAt && GetTickCount64() - *exitedAt >= 1000) break;
        if (limitSeconds > 0 && GetTickCount64() - start >= static_cast<ULONGLONG>(limitSeconds) * 1000)
            return CommandEnd::TimedOut;
        DWORD ready = 0;
        if (!ended && !PeekNamedPipe(reading, nullptr, 0, nullptr, &ready, nullptr)) ended = true;
        if (ended || ready == 0) {
            WaitForSingleObject(process, 20);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(reading, buf.data(), std::min<DWORD>(ready, static_cast<DWORD>(buf.size())), &got, nullptr) ||
            got == 0) {
            ended = true;
            continue;
        }
        if (printed.size() + got > utils::kKeyFileLimit) return CommandEnd::TooMuch;
        printed.insert(printed.end(), buf.begin(), buf.begin() + got);
    }
    return CommandEnd::Exited;
}

}  // namespace

DefaultEditorCommand DefaultEditor() { return {"notepad.exe", false}; }

Result<utils::SecureBytes> RunKeyCommand(const std::string& setting, std::string_view command,
                                         std::span<const char* const> environment) {
    auto failed = [&](const std::string& why) { return utils::Fail(setting + " failed: " + why); };
    const auto limitSetting = utils::ReadSetting(kKeyCommandTimeoutSetting);
    const auto limit =
        KeyCommandTimeout(limitSetting ? std::optional<std::string_view>(utils::AsText(*limitSetting)) : std::nullopt,
                          IsTerminal(Stream::In));
    if (!limit) return std::unexpected(limit.error());
    const std::vector<const char*> env(environment.begin(), environment.end());
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return failed(KeyCommandNotFound(setting, ""));
    const std::vector<std::string> args(words.begin(), words.end());
    const std::string& program = args[0];
    std::wstring resolved = editorProgram(program, pathOf(env));
    if (resolved.empty()) return failed(KeyCommandNotFound(setting, program));
    std::wstring line;
    if (auto refused = commandLineOf(args, resolved, line))
        return failed("cannot start " + program + ": " + *refused + " cannot be passed through cmd.exe");
    // Standard output into a pipe whose write end the command alone holds; standard input
    // the console where this run reads one, else NUL.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return failed(systemText(GetLastError()));
    Handle reading(readEnd), writing(writeEnd);
    Handle null;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsTerminal(Stream::In)) {
        null = Handle(
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
        in = null.get();
    }
    std::u16string block = WindowsEnvironmentBlock(env);
    const Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return failed(systemText(GetLastError()));
    PROCESS_INFORMATION child{};
    const bool created = startSuspended(resolved, line, block, CREATE_DEFAULT_ERROR_MODE, child, in, writing.get(),
                                        GetStdHandle(STD_ERROR_HANDLE));
    const DWORD code = created ? 0 : GetLastError();
    utils::Wipe(block.data(), block.size() * sizeof(char16_t));
    if (!created) return failed("cannot start " + program + ": " + startText(program, code));
    const Handle process(child.hProcess), thread(child.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        const DWORD assign = GetLastError();
        TerminateProcess(process.get(), 1);
        return failed("cannot start " + program + ": " + systemText(assign));
    }
    ResumeThread(thread.get());
    writing = Handle();  // the command's end: the pipe ends when the command's copy goes
    utils::SecureBytes printed;
    const CommandEnd end = readCommandOutput(reading.get(), process.get(), *limit, printed);
    if (end != CommandEnd::Exited) {
        TerminateJobObject(job.get(), 1);
        if (end == CommandEnd::TooMuch) return utils::Fail(setting + " printed more than 64 KiB");
        return utils::Fail(setting + " took more than " + std::to_string(*limit) + " s: ended");
    }
    // What the command left running outlives the job's handle.
    limits.BasicLimitInformation.LimitFlags = 0;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.get(), &exitCode);
    if (exitCode != 0) return failed("exit status " + std::to_string(exitCode));
    return printed;
}

std::string EditorProgramName(std::string_view command, std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return {};
    const std::wstring program = editorProgram(std::string(words[0]), pathOf(env));
    std::string name = WindowsProgramName(narrow(program.data(), program.size()));
    if (name.size() > 4 && text::EqualWithoutAsciiCase(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return program.empty() ? std::string() : name;
}

Result<EditorEnd> RunEditor(std::string_view command, std::span<const std::string> extra,
                            std::span<const char* const> env) {
    utils::SecretStrings words = SplitWindowsCommandLine(command);
    if (words.empty()) return utils::Fail("cannot start editor : " + systemText(ERROR_FILE_NOT_FOUND));
    std::vector<std::string> args(words.begin(), words.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string& program = args[0];
    std::wstring resolved = editorProgram(program, pathOf(env));
    if (resolved.empty())
        return utils::Fail("cannot start editor " + program + ": " + systemText(ERROR_FILE_NOT_FOUND));
    std::wstring line;
    if (auto refused = commandLineOf(args, resolved, line))
        return utils::Fail("cannot start editor " + program + ": " + *refused + " cannot be passed through cmd.exe");
    std::u16string block = WindowsEnvironmentBlock(env);
    const ChildEnd end = runChildInJob(resolved, line, block, 0, {}, setEditorJob);
    if (end.failed != 0) return utils::Fail("cannot start editor " + program + ": " + startText(program, end.failed));
    return EditorEnd{false, static_cast<int>(end.exitCode)};
}

Result<std::optional<ToolRun>> RunTool(std::string_view program, std::span<const std::string> args, bool quiet) {
    utils::SecretStrings storage;
    std::vector<const char*> list;
    const std::span<const char* const> env = Environment(storage, list);
    bool denied = false;
    const std::wstring resolved = firstFileOf(WindowsProgramCandidates(std::string(program), pathOf(env)), denied);
    if (resolved.empty()) return std::optional<ToolRun>();
    const auto failed = [&](DWORD code) {
        return utils::Fail("cannot start " + std::string(program) + ": " + systemText(code));
    };
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return failed(GetLastError());
    Handle reading(readEnd), writing(writeEnd);
    const Handle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr));
    std::wstring line = wide(QuoteCommandLine(args));
    std::u16string block = WindowsEnvironmentBlock(env);
    PROCESS_INFORMATION child{};
    const bool created = startSuspended(resolved, line, block, CREATE_DEFAULT_ERROR_MODE, child, null.get(),
                                        writing.get(), quiet ? null.get() : GetStdHandle(STD_ERROR_HANDLE));
    if (!created) return failed(GetLastError());
    const Handle process(child.hProcess), thread(child.hThread);
    ResumeThread(thread.get());
    writing = Handle();  // the tool's end: the pipe ends when its copy goes
    ToolRun run;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reading.get(), buf, sizeof buf, &got, nullptr) && got > 0) run.out.append(buf, got);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    run.status = static_cast<int>(code);
    return std::optional<ToolRun>(std::move(run));
}

std::string ProgramInCommands(std::string_view name) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    std::string own = narrow(path.data(), path.size());
    std::replace(own.begin(), own.end(), '\\', '/');
    const std::string folder = own.substr(0, own.rfind('/') + 1);
    utils::SecretStrings storage;
    std::vector<const char*> list;
    std::string base = WindowsProgramName(own);
    if (base.size() > 4 && text::EqualWithoutAsciiCase(std::string_view(base).substr(base.size() - 4), ".exe"))
        base.resize(base.size() - 4);
    bool denied = false;
    const std::wstring found = firstFileOf(WindowsProgramCandidates(base, pathOf(Environment(storage, list))), denied);
    const std::wstring full = found.empty() ? found : fullPathOf(found);
    std::string foundPath = narrow(full.data(), full.size());
    std::replace(foundPath.begin(), foundPath.end(), '\\', '/');
    if (!found.empty() && text::EqualWithoutAsciiCase(foundPath, own)) return std::string(name);
    return "\"" + folder + std::string(name) + ".exe\"";
}

}  // namespace sys
