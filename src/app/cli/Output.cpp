/*
 * Gets reports and messages out of the program and turns a failed write into a reason in words.
 * WriteWhole renders the report in memory, has Landing settle which file is meant, fills a
 * temporary file in the same folder and renames it over the target; a path that holds something
 * other than a regular file goes to WriteInPlace instead. CreateBeside and Replace tell their
 * failures through errno, so the reason is built before any clean-up call that could change it.
 * Finished belongs at the very end, after the last output to stdout.
 */
#include "Output.h"

#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace Cli {

namespace {

std::string Reason(int error) {
    // An errno of 0 means the failing call left no cause, so a fixed text stands in for
    // strerror's.
    return error != 0 ? std::strerror(error) : "write error";
}

// Where a report at `path` lands when written whole: the file itself, or
// the one its link names. Empty when there is something else there.
std::string Landing(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return path; // nothing there yet
    }
    if (!S_ISREG(st.st_mode)) {
        return {};
    }
#ifndef _WIN32
    // stat above followed the link, so lstat is needed to see that there is one. With the real
    // target returned, the temporary file is made in the target's folder and the rename leaves the
    // link itself in place.
    if (struct stat link{}; lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            std::string target = real;
            std::free(real);
            return target;
        }
    }
#endif
    return path;
}

// A name of our own beside `path`, made here and nowhere else.
int CreateBeside(const std::string& path, std::string& made) {
#ifdef _WIN32
    const int pid = _getpid();
    constexpr int Flags = _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY;
    constexpr int Mode = _S_IREAD | _S_IWRITE;
#else
    const int pid = static_cast<int>(getpid());
    constexpr int Flags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
    constexpr int Mode = 0666;
#endif
    const std::size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // For out/r.xml and process 41 the first name tried is out/.r.xml.41.0.tmp. The folder is kept
    // because a rename cannot cross file systems.
    const std::string stem = folder + "." + name + "." + std::to_string(pid) + ".";
    for (int attempt = 0;; ++attempt) {
        made = stem;
        made += std::to_string(attempt);
        made += ".tmp";
        const int fd = open(made.c_str(), Flags, Mode);
        // Only a name already taken is worth another try, and attempt 99, the hundredth, is the
        // last. Any other failure returns at once with its errno intact.
        if (fd >= 0 || errno != EEXIST || attempt == 99) {
            return fd;
        }
    }
}

bool Replace(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
        return true;
    }
    // MoveFileExA reports through GetLastError, while the caller reads errno, so the error is
    // translated here.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return false;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool WriteInPlace(const std::string& path, const std::string& text, std::string* why) {
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *why = Reason(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Kept before fclose, which can set errno too. Buffered bytes may reach the disk only in
    // fclose, so its result counts as much as fwrite's.
    const int error = errno;
    if (std::fclose(file) != 0 || !written) {
        *why = Reason(written ? errno : error);
        return false;
    }
    return true;
}

} // namespace

void RemoveEarlier(const std::string& path) {
    if (const std::string target = Landing(path); !target.empty()) {
        std::remove(target.c_str());
    }
}

bool WriteWhole(const std::string& path, const std::function<void(std::ostream&)>& write,
                std::string* why) {
    std::ostringstream text;
    // Runs before any file is touched: if the callback throws, no temporary file is left behind.
    write(text);
    const std::string target = Landing(path);
    if (target.empty()) {
        return WriteInPlace(path, text.str(), why);
    }
    std::string temporary;
    errno = 0;
    const int fd = CreateBeside(target, temporary);
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
#ifdef _WIN32
    std::FILE* file = _fdopen(fd, "wb");
#else
    std::FILE* file = fdopen(fd, "wb");
#endif
    if (file == nullptr) {
        *why = Reason(errno);
        // The stream would have taken over the descriptor; without one it has to be closed by
        // hand.
        close(fd);
        std::remove(temporary.c_str());
        return false;
    }
    const std::string& bytes = text.str();
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (written && !closed) {
        error = errno;
    }
    // The order matters: the rename is tried only once all bytes are written and the file is
    // closed, so a failure up to here leaves the target as it was.
    if (!written || !closed || !Replace(temporary, target)) {
        *why = Reason(written && closed ? errno : error);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void Tell(const std::string& message) {
    const std::string line = "usbboard: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int Finished(int status) {
    std::cout.flush();
    const bool good = std::cout.good();
    // The flush of cout hands its text to stdout's buffer and fflush hands that to the system.
    // ferror also catches a write that failed earlier, whose bytes are no longer waiting.
    const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    if (good && flushed) {
        return status;
    }
    Tell("cannot write the report to stdout: " + Reason(errno));
    return Exit::Failed;
}

} // namespace Cli
