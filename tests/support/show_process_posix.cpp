// A small program for the tests of a program run: "show" prints its process id, its
// argument vector, its environment (each entry in hex, so that any byte shows) and the
// process state it was given; "exit N" ends with status N; "write" and "make" edit as an
// editor does (see below); "sleep FILE" writes its
// process id to FILE and waits to be ended.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" char** environ;

namespace {

void printHex(const char* label, const char* s) {
    std::printf("%s ", label);
    for (const char* p = s; *p; ++p) std::printf("%02x", static_cast<unsigned char>(*p));
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "show";
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "append" && argc > 3) {
        // As an editor: appends TEXT (and a line feed) to the file named last; "-" appends
        // nothing. The names of the key settings it was given, if any, go to standard error.
        if (std::string(argv[2]) != "-") {
            FILE* f = std::fopen(argv[argc - 1], "ab");
            if (!f) return 2;
            std::fprintf(f, "%s\n", argv[2]);
            std::fclose(f);
        }
        if (std::getenv("ENV_ENCRYPTOR_KEY_MATERIAL")) std::fprintf(stderr, "key material given\n");
        return 0;
    }
    if ((mode == "write" || mode == "make") && argc > 3) {
        // As an editor: "write TEXT" makes TEXT (and a line feed) the whole file named last;
        // "make OTHER TEXT" writes "made meanwhile" to OTHER, then appends TEXT.
        if (mode == "make")
            if (FILE* o = std::fopen(argv[2], "wb")) std::fputs("made meanwhile", o), std::fclose(o);
        FILE* f = std::fopen(argv[argc - 1], mode == "write" ? "wb" : "ab");
        if (!f) return 2;
        std::fprintf(f, "%s\n", argv[mode == "write" ? 2 : 3]);
        std::fclose(f);
        return 0;
    }
    if (mode == "sleep" && argc > 2) {
        if (FILE* f = std::fopen(argv[2], "w")) std::fprintf(f, "%ld\n", static_cast<long>(::getpid())), std::fclose(f);
        for (;;) ::pause();
    }
    std::printf("pid %ld\n", static_cast<long>(::getpid()));
    for (int i = 0; i < argc; ++i) printHex("arg", argv[i]);
    for (char** e = environ; e && *e; ++e) printHex("env", *e);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    std::printf("core %lld %lld\n", static_cast<long long>(core.rlim_cur), static_cast<long long>(core.rlim_max));
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    std::printf("pipe %s\n", pipe.sa_handler == SIG_IGN   ? "ignored"
                             : pipe.sa_handler == SIG_DFL ? "default"
                                                          : "caught");
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    std::printf("blocked");
    for (int s = 1; s < 32; ++s)
        if (sigismember(&mask, s)) std::printf(" %d", s);
    std::printf("\n");
    // Whether it became the parent of orphaned descendants (a setting that exec keeps).
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
    std::printf("subreaper %d\n", subreaper);
    return 0;
}
