// Captures read back by Debian's tshark, as a user would read them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Tshark {

using Row = std::vector<std::string>;

enum class Dissector { Off, Tree };

// One row of `fields` per packet that passes `filter`, in two passes, so that
// a request names its reply. With Dissector::Tree the tree's usbboard.lua
// decodes the board's packets; with Off no dissector does, installed or not.
// A tshark that fails fails the test, with what it said.
inline std::vector<Row> Fields(const std::string& file, const std::vector<std::string>& fields,
                               const std::string& filter = {},
                               Dissector dissector = Dissector::Off) {
    const std::string err = file + ".tshark-err";
    std::string command = TSHARK " -2 -n -r '" + file +
                          "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    command += dissector == Dissector::Tree ? " -X lua_script:" USBBOARD_LUA : " --no-usbboard";
    for (const std::string& f : fields) {
        command += " -e " + f;
    }
    if (!filter.empty()) {
        command += " -Y '" + filter + "'";
    }
    command += " 2>'" + err + "'";
    std::vector<Row> rows;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "tshark did not start: " << command;
        return rows;
    }
    std::string out;
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        out.append(chunk.data(), n);
    }
    if (pclose(pipe) != 0) {
        std::ifstream said(err);
        ADD_FAILURE() << "tshark failed on " << file << ": " << said.rdbuf();
    }
    std::remove(err.c_str());
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Row row;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
             start = tab + 1) {
            row.push_back(line.substr(start, tab - start));
        }
        row.push_back(line.substr(start));
        // tshark 4.4 prints a boolean as True or False, older ones as 1 or 0.
        for (std::string& field : row) {
            if (field == "True" || field == "False") {
                field = field == "True" ? "1" : "0";
            }
        }
        rows.push_back(row);
    }
    return rows;
}

} // namespace Tshark
