// Where usbboard's reports go, and how it learns that one did not get there:
// a file written whole or not at all, stdout checked once it is flushed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

namespace Cli {

// An earlier report at `path` goes as a run starts, so that a run that is
// cut short (Ctrl-C, SIGTERM, a crash) leaves no report that a CI system
// would take for its own. A device or a pipe there is left alone.
void RemoveEarlier(const std::string& path);

// `path` gets what `write` writes, whole or not at all: a new file beside
// it, renamed into place, so that a full disk never leaves a cut file under
// that name. What is no regular file (/dev/stdout, a pipe) is written in
// place. false, and *why, when it did not get there.
bool WriteWhole(const std::string& path, const std::function<void(std::ostream&)>& write,
                std::string* why);

// "usbboard: " and `message` on stderr, ended by a newline, in one write:
// the lines of others on the same stderr (the launcher's, a CI runner's)
// never land inside it.
void Tell(const std::string& message);

// `status`, or Exit::Failed after one line on stderr when what went to
// stdout did not all get there (a full disk, a closed pipe).
int Finished(int status);

} // namespace Cli
