// Runs a probe program of the Windows tests as a child and takes its output
// (stdout and stderr together) and exit code.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

// The folder comes without a trailing backslash, so callers add their own: "C:\bin\tests.exe"
// gives "C:\bin".
inline std::string OwnFolder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    return s.substr(0, s.find_last_of('\\'));
}

struct ProbeRun {
    DWORD exitCode = 0;
    std::string output;
};

// Runs `program` with `arguments` in `currentDir`, `pathFront` put before PATH.
inline ProbeRun RunProbe(const std::string& program, const std::string& arguments,
                         const std::string& currentDir, const std::string& pathFront) {
    ProbeRun run;
    char oldPath[32768] = {};
    GetEnvironmentVariableA("PATH", oldPath, sizeof oldPath);
    // The child gets a copy of this process's environment, so PATH is changed here and put back
    // right after the start.
    if (!pathFront.empty()) {
        SetEnvironmentVariableA("PATH", (pathFront + ";" + oldPath).c_str());
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    // The child inherits every inheritable handle; only the write end is meant for it.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string commandLine = "\"" + program + "\" " + arguments;
    const BOOL started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, currentDir.c_str(), &si, &pi);
    SetEnvironmentVariableA("PATH", oldPath);
    // The child now holds its own copy of the write end. If this one stayed open, ReadFile would
    // never report the end of the output and the loop below would hang.
    CloseHandle(writeEnd);
    EXPECT_TRUE(started) << program << ": error " << GetLastError();
    if (started) {
        char buffer[512];
        DWORD got = 0;
        // Output is drained before waiting for the exit, because a child that fills the pipe
        // blocks until someone reads.
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            run.output.append(buffer, got);
        }
        WaitForSingleObject(pi.hProcess, 30000);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(readEnd);
    return run;
}
