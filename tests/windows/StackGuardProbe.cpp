// Built and linked as every program of this build (-fstack-protector-strong,
// -D_FORTIFY_SOURCE=2, our stack guard). "overrun" writes past a local
// buffer, "within" fills it exactly; "copy-over" and "copy-within" do the
// same through memcpy, which the fortified headers check; "guard" prints the
// canary as the C++ constructors saw it and as main sees it.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void* __stack_chk_guard;

namespace {

// A dynamic initialiser: runs with the C++ constructors, before main.
void* const guardBeforeMain = *static_cast<void* volatile*>(&__stack_chk_guard);

// Through a volatile pointer, so that neither the compiler nor the fortified
// calls see the overrun coming: only the canary check can catch it.
[[gnu::noinline]] int Fill(std::size_t length) {
    char buffer[16];
    volatile char* p = buffer;
    for (std::size_t i = 0; i < length; ++i) {
        p[i] = 'x';
    }
    return p[0];
}

// A copy whose length only the run knows, into a buffer whose size the
// compiler knows: the fortified memcpy checks it (a ___memcpy_chk call with
// MinGW-w64 10, a check inlined before memcpy with 12).
// noipa: the text's length must not be known where the copy is compiled.
[[gnu::noipa]] int Copy(const char* text) {
    char buffer[16];
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return static_cast<volatile char*>(buffer)[0];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "guard") == 0) {
        std::printf("%p %p\n", guardBeforeMain, __stack_chk_guard);
        return 0;
    }
    if (argc == 2 &&
        (std::strcmp(argv[1], "overrun") == 0 || std::strcmp(argv[1], "within") == 0)) {
        Fill(argv[1][0] == 'o' ? 64 : 16);
        std::fputs("returned", stdout);
        return 0;
    }
    if (argc == 2 &&
        (std::strcmp(argv[1], "copy-over") == 0 || std::strcmp(argv[1], "copy-within") == 0)) {
        Copy(argv[1][5] == 'o' ? "thirty-odd bytes, past the sixteen" : "fifteen bytes..");
        std::fputs("returned", stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: stackguardprobe overrun|within|copy-over|copy-within|guard\n");
    return 2;
}
