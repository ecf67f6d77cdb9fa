/*
 * On Windows a console event terminates the process at once, with no destructors run or buffered
 * output flushed; elsewhere EndOnInterrupt does nothing.
 */
#include "Interrupt.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace Cli {

#ifdef _WIN32

namespace {

BOOL WINAPI Interrupted(DWORD event) {
    const bool key = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    TerminateProcess(GetCurrentProcess(), key ? 130 : 143);
    return TRUE;
}

} // namespace

void EndOnInterrupt() {
    SetConsoleCtrlHandler(Interrupted, TRUE);
}

#else

void EndOnInterrupt() {}

#endif

} // namespace Cli
