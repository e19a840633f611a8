// A small program for the tests of a program run: "show" prints its process id, its
// argument vector as the standard split gives it, its environment (each entry as UTF-8
// in hex, so that any character shows); "exit N" ends with status N; "sleep FILE"
// writes its process id to FILE and waits to be ended; "hold FILE MARKER" keeps FILE
// open for writing, shared for reading only, writes MARKER and waits to be ended.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void printHex(const char* label, const wchar_t* w) {
    std::string s;
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
        s.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
        s.pop_back();  // the NUL
    }
    std::printf("%s ", label);
    for (unsigned char c : s) std::printf("%02x", c);
    std::printf("\n");
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"show";
    if (mode == L"exit" && argc > 2) return _wtoi(argv[2]);
    if (mode == L"sleep" && argc > 2) {
        if (FILE* f = _wfopen(argv[2], L"w")) std::fprintf(f, "%lu\n", GetCurrentProcessId()), std::fclose(f);
        Sleep(INFINITE);
    }
    if (mode == L"append" && argc > 3) {
        // As an editor: appends TEXT (and a line feed) to the file named last; "-" appends
        // nothing. The names of the key settings it was given, if any, go to standard error.
        if (std::wstring(argv[2]) != L"-") {
            FILE* f = _wfopen(argv[argc - 1], L"ab");
            if (!f) return 2;
            std::fprintf(f, "%ls\n", argv[2]);
            std::fclose(f);
        }
        if (_wgetenv(L"ENV_ENCRYPTOR_KEY_MATERIAL")) std::fprintf(stderr, "key material given\n");
        return 0;
    }
    if ((mode == L"write" || mode == L"make") && argc > 3) {
        // As an editor: "write TEXT" makes TEXT (and a line feed) the whole file named last;
        // "make OTHER TEXT" writes "made meanwhile" to OTHER, then appends TEXT.
        if (mode == L"make")
            if (FILE* o = _wfopen(argv[2], L"wb")) std::fputs("made meanwhile", o), std::fclose(o);
        FILE* f = _wfopen(argv[argc - 1], mode == L"write" ? L"wb" : L"ab");
        if (!f) return 2;
        std::fprintf(f, "%ls\n", argv[mode == L"write" ? 2 : 3]);
        std::fclose(f);
        return 0;
    }
    if (mode == L"cat") {
        // Standard input to standard output, as a key command that reads its input would.
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
        char buf[4096];
        for (DWORD got = 0, put = 0; ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0;)
            if (!WriteFile(out, buf, got, &put, nullptr)) return 2;
        return 0;
    }
    if (mode == L"hold" && argc > 3) {
        HANDLE h = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        if (FILE* f = _wfopen(argv[3], L"w")) std::fclose(f);
        Sleep(INFINITE);
    }
    std::printf("pid %lu\n", GetCurrentProcessId());
    for (int i = 0; i < argc; ++i) printHex("arg", argv[i]);
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) printHex("env", p);
    FreeEnvironmentStringsW(block);
    return 0;
}
