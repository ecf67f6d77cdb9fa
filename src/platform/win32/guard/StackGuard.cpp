// The stack protector's canary and its failure, for every program and DLL of
// the Windows build, in place of MinGW's libssp: that one seeds the canary
// through CryptAcquireContext, which loads the crypto providers (three DLLs)
// into each module at start. The system's random generator gives the same
// strength without them.
#include <windows.h>

#include <ntsecapi.h>

extern "C" {

// Not zero before the seeding either: a frame protected that early still
// has a canary, as with libssp's fallback.
void* __stack_chk_guard = reinterpret_cast<void*>(0xff0a0000);

namespace {

// The stack or a buffer is not to be trusted: no C runtime, no unwinding.
[[noreturn]] void Stop(const char* message, DWORD length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, length, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
    __builtin_unreachable();
}

} // namespace

[[noreturn]] void __stack_chk_fail() {
    static const char message[] = "*** stack smashing detected ***: terminated\n";
    Stop(message, sizeof message - 1);
}

// The fortified calls' failure.
[[noreturn]] void __chk_fail() {
    static const char message[] = "*** buffer overflow detected ***: terminated\n";
    Stop(message, sizeof message - 1);
}

[[noreturn]] void __stack_chk_fail_local() {
    __stack_chk_fail();
}

} // extern "C"

namespace {

// Before the C++ constructors, which may run protected code; itself
// unprotected, as the canary changes under it.
[[gnu::constructor(101), gnu::no_stack_protector]] void SeedStackGuard() {
    void* seed = nullptr;
    if (RtlGenRandom(&seed, sizeof seed) && seed != nullptr) {
        __stack_chk_guard = seed;
    }
}

} // namespace
