// How usbboard ends when it is interrupted. On Linux the signal's own
// action ends it (SIGINT 130, SIGTERM 143, as the shell tells them); on
// Windows, whose default would end it with a status a script cannot tell
// from success under wine, Ctrl-C and Ctrl-Break end it with 130 and a
// closed console or a shutdown with 143, at once, as a signal would.
#pragma once

namespace Cli {

void EndOnInterrupt();

} // namespace Cli
