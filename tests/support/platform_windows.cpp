// The Windows side of the test support: child processes through CreateProcessW with
// pipes read by threads, settings and system texts.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace testing_support {
namespace {

// Runs a program through CreateProcessW with a chosen environment, directory and output sinks, and
// gives back its output and exit code; it also puts security descriptors and system errors into
// text and changes a setting for a scope. RunProcess quotes its arguments into one command line
// and hands over to RunProcessWithCommandLine, which starts the program, reads each output on its
// own thread and writes the input itself. Strings are UTF-8 outside and are widened for the system
// calls. A ScopedSetting in force reaches programs started meanwhile, as environmentBlock begins
// from this process's environment.
std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The first call gives the size, the second fills the string. Empty text returns early because the
// conversion fails for a length of 0.
std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Paths of the build tree are POSIX paths when the tests run under wine.
std::string windowsPath(std::string p) {
    // Wine maps Z: to the root directory, so "/tmp/a" becomes "Z:\tmp\a". A path without a leading
    // slash is returned unchanged.
    if (!p.empty() && p[0] == '/') {
        for (char& c : p)
            if (c == '/') c = '\\';
        p = "Z:" + p;
    }
    return p;
}

// Windows ignores case in variable names, so a setting for PATH must replace an inherited Path,
// not stand beside it. It also gives the sorted order an environment block should have.
struct CaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

std::wstring environmentBlock(const ProcessOptions& options) {
    std::map<std::wstring, std::wstring, CaseLess> vars;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // The search starts at 1 because Windows keeps entries such as "=C:=C:\dir", whose name
        // itself begins with an equals sign.
        auto eq = entry.find(L'=', 1);
        if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(env);
    for (const auto& [k, v] : options.env) {
        if (v)
            vars[wide(k)] = wide(*v);
        else
            vars.erase(wide(k));
    }
    // Each entry ends with a null and one more ends the block: A=1, null, B=2, null, null.
    std::wstring block;
    for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
    block += L'\0';
    return block;
}

void pipeOrThrow(HANDLE& read, HANDLE& write, bool childReads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &sa, 0)) throw std::runtime_error("CreatePipe");
    // Both ends are created inheritable, then the parent's end is taken back. If the program
    // inherited the write end of its own input, closing inW below would not give it end of file.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

ProcessResult RunProcessWithCommandLine(const std::string& program, const std::string& commandLine,
                                        const ProcessOptions& options) {
    HANDLE inR, inW, outR, outW, errR, errW;
    pipeOrThrow(inR, inW, true);
    pipeOrThrow(outR, outW, false);
    pipeOrThrow(errR, errW, false);
    // The null handle tells drain that there is nothing to read.
    if (ReadsNothing(options.out)) CloseHandle(outR), outR = nullptr;
    if (ReadsNothing(options.err)) CloseHandle(errR), errR = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    auto target = [&](Sink s, HANDLE pipe) -> HANDLE {
        return s == Sink::Closed ? nullptr : s == Sink::Null ? null : pipe;
    };

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR;
    si.hStdOutput = target(options.out, outW);
    si.hStdError = target(options.err, errW);
    PROCESS_INFORMATION pi{};
    std::wstring exe = wide(windowsPath(program));
    std::wstring line = wide(commandLine);
    std::wstring env = environmentBlock(options);
    std::wstring cwd = wide(windowsPath(options.cwd.string()));
    // wine occasionally fails a start with an internal error while it is busy; only
    // that error is tried again.
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line, so each attempt gets a fresh copy.
        std::wstring writable = line;
        if (CreateProcessW(exe.c_str(), writable.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
            break;
        DWORD code = GetLastError();
        if (code != ERROR_INTERNAL_ERROR || attempt == 5)
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(code));
        // The waits are 200, 400, 600 and 800 ms; a fifth failure throws.
        Sleep(200 * attempt);
    }
    CloseHandle(inR);
    if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
    // The parent's copies of the write ends must go, or the reads in drain would not end when the
    // program does.
    CloseHandle(outW);
    CloseHandle(errW);

    ProcessResult result;
    auto drain = [](HANDLE h, std::string* into) {
        if (!h) return;
        char buf[65536];
        DWORD got = 0;
        while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) into->append(buf, got);
        CloseHandle(h);
    };
    // The readers start before any input is written: a program that fills its output pipe while
    // input is still being sent would otherwise block, and the write below with it.
    std::thread outThread(drain, outR, &result.out), errThread(drain, errR, &result.err);
    std::string input = options.stdinData.value_or("");
    for (std::size_t done = 0; done < input.size();) {
        DWORD w = 0;
        // A failed write means that nobody reads the input any more; the rest is dropped and the
        // output still collected.
        if (!::WriteFile(inW, input.data() + done, static_cast<DWORD>(input.size() - done), &w, nullptr)) break;
        done += w;
    }
    // Closed before the joins, since a program that reads to end of file would otherwise keep
    // running and hold its outputs open.
    CloseHandle(inW);
    outThread.join();
    errThread.join();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
    result.status = static_cast<int>(code);
    return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    std::vector<std::string> all = {windowsPath(program)};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcessWithCommandLine(program, QuoteWindowsCommandLine(all), options);
}

std::string NativePath(const std::string& path) { return windowsPath(path); }

std::string PrintFileCommand(const std::string& path) { return "cmd.exe /d /c type \"" + windowsPath(path) + "\""; }

// Turns SDDL into a fixed text to compare: "O:SYD:P(A;;FA;;;SY)" gives "owner S-1-5-18; dacl
// protected; allow 0x1f01ff S-1-5-18". Entries keep their order in the list.
std::string SecurityDescriptorSummary(const std::u16string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t*>(sddl.c_str()),
                                                              SDDL_REVISION_1, &sd, nullptr))
        return "not converted";
    auto sidText = [](PSID sid) {
        wchar_t* t = nullptr;
        if (!sid || !ConvertSidToStringSidW(sid, &t)) return std::string("?");
        std::string s = narrow(t);
        LocalFree(t);
        return s;
    };
    std::string out;
    // The owner, the list and its entries point into sd, so it is freed only after the last of
    // them is read.
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    out += "owner " + sidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out += (control & SE_DACL_PROTECTED) ? "; dacl protected" : "; dacl inherits";
    BOOL present = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            out += "; other entry";
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(allowed->Mask));
        // The SID lies inside the entry, starting at SidStart. Other entry types may be laid out
        // differently, hence the type check above.
        out += std::string("; allow ") + mask + " " + sidText(&allowed->SidStart);
    }
    LocalFree(sd);
    return out;
}

std::string SystemTextFor(Fault fault) {
    DWORD code = fault == Fault::FileNotFound   ? ERROR_FILE_NOT_FOUND
                 : fault == Fault::PathNotFound ? ERROR_PATH_NOT_FOUND
                 : fault == Fault::DiskFull     ? ERROR_DISK_FULL
                 : fault == Fault::FileExists   ? ERROR_FILE_EXISTS
                                                : ERROR_IO_DEVICE;
    // With ALLOCATE_BUFFER the call stores a buffer of its own here, which LocalFree releases. If
    // it fails, n is 0 and the text is empty.
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // System messages end with a line break, which is trimmed below so that the text can be
    // matched inside a longer message.
    std::string text = narrow(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string InputDirectoryMessage(const std::string& name) { return "open " + name + ": is a directory"; }

ScopedSetting::ScopedSetting(const char* name, const char* value) : name_(name) {
    char buf[32768];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    had_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (had_) old_.assign(buf, n);
    // A null value removes the variable, so this call both sets and unsets, as it does in the
    // destructor.
    SetEnvironmentVariableA(name, value);
}

ScopedSetting::~ScopedSetting() { SetEnvironmentVariableA(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace testing_support
