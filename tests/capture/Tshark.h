// Captures read back by Debian's tshark, as a user would read them.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace Tshark {

using Row = std::vector<std::string>;

enum class Dissector { Off, Tree };

// tshark reading `file` in two passes, as scripts and CI read, so that a
// request names its reply. With Dissector::Tree the tree's usbboard.lua
// decodes the board's packets; with Off no dissector does, installed or not.
inline std::string Command(const std::string& file, Dissector dissector) {
    return "tshark -2 -n -r '" + file + "'" +
           (dissector == Dissector::Tree ? " -X lua_script:" USBBOARD_LUA
                                         : " --disable-protocol usbboard");
}

// What `command` (a tshark's, from Command) writes on its standard output.
inline std::string Run(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        out.append(chunk.data(), n);
    }
    pclose(pipe);
    return out;
}

// One row of `fields` per packet that passes `filter` (every packet when
// empty).
inline std::vector<Row> Fields(const std::string& file, const std::vector<std::string>& fields,
                               const std::string& filter = {},
                               Dissector dissector = Dissector::Off) {
    std::string command =
        Command(file, dissector) + " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string& f : fields) {
        command += " -e " + f;
    }
    if (!filter.empty()) {
        command += " -Y '" + filter + "'";
    }
    std::vector<Row> rows;
    std::istringstream lines(Run(command));
    for (std::string line; std::getline(lines, line);) {
        Row row;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
             start = tab + 1) {
            row.push_back(line.substr(start, tab - start));
        }
        row.push_back(line.substr(start));
        rows.push_back(row);
    }
    return rows;
}

} // namespace Tshark
