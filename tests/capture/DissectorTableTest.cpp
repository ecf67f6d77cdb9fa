// The dissector's command codes and names (packaging/wireshark/usbboard.lua),
// held to the board's command table: every code the table has, with the
// table's name for it, and no other.
#include "BoardCommands.h"
#include "TextFile.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The items of a comma-separated list, trimmed.
std::vector<std::string> Items(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t first = item.find_first_not_of(" \t");
        const std::size_t last = item.find_last_not_of(" \t\r");
        items.push_back(first == std::string::npos ? "" : item.substr(first, last - first + 1));
    }
    return items;
}

// `local CMD_A, CMD_B = 0x00, 0x04` and `[CMD_A] = "Name",` in the names table.
std::map<int, std::string> LuaNames(const std::string& lua) {
    std::map<std::string, int> codes;
    std::istringstream lines(lua);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t eq = line.find('=');
        if (line.rfind("local CMD_", 0) != 0 || eq == std::string::npos) {
            continue;
        }
        const std::vector<std::string> names = Items(line.substr(6, eq - 6));
        const std::vector<std::string> values = Items(line.substr(eq + 1));
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            codes[names[i]] = std::stoi(values[i], nullptr, 0);
        }
    }
    std::map<int, std::string> out;
    for (std::size_t at = lua.find("[CMD_"); at != std::string::npos;
         at = lua.find("[CMD_", at + 1)) {
        const std::size_t close = lua.find(']', at);
        const std::size_t open = lua.find('"', close);
        const std::size_t end = lua.find('"', open + 1);
        const std::string between = lua.substr(close + 1, open - close - 1);
        if (end == std::string::npos || between.find_first_not_of(" =") != std::string::npos) {
            continue; // not an entry of a table of names
        }
        const auto code = codes.find(lua.substr(at + 1, close - at - 1));
        out[code == codes.end() ? -1 : code->second] = lua.substr(open + 1, end - open - 1);
    }
    return out;
}

TEST(DissectorTable, CodesAndNamesAreTheCommandTables) {
    const std::string lua = ReadTextFile(USBBOARD_LUA);
    ASSERT_FALSE(lua.empty()) << USBBOARD_LUA;
    std::map<int, std::string> table;
    for (const BoardOps::Command* c : BoardOps::AllCommands()) {
        table[c->code] = std::string(c->wireName);
    }
    const std::map<int, std::string> dissector = LuaNames(lua);
    ASSERT_FALSE(dissector.empty()) << "no command names found in " << USBBOARD_LUA;
    EXPECT_EQ(dissector, table);
}

} // namespace
