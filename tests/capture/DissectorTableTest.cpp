// The dissector's command codes and names (packaging/wireshark/usbboard.lua),
// held to the board's command table: every code the table has, with the
// table's name for it, and no other.
#include "BoardCommands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `local CMD_A, CMD_B = 0x00, 0x04` and `[CMD_A] = "Name",` in the names table.
std::map<int, std::string> LuaNames(const std::string& lua) {
    std::map<std::string, int> codes;
    const std::regex assignment(
        R"(local\s+(CMD_\w+(?:\s*,\s*CMD_\w+)*)\s*=\s*([0-9a-fA-Fx,\s]+)\n)");
    if (std::smatch m; std::regex_search(lua, m, assignment)) {
        std::istringstream names(std::regex_replace(m[1].str(), std::regex(","), " "));
        std::istringstream values(std::regex_replace(m[2].str(), std::regex(","), " "));
        std::string name, value;
        while (names >> name && values >> value) {
            codes[name] = std::stoi(value, nullptr, 0);
        }
    }
    std::map<int, std::string> out;
    const std::regex entry(R"re(\[(CMD_\w+)\]\s*=\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(lua.begin(), lua.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const auto code = codes.find((*it)[1].str());
        out[code == codes.end() ? -1 : code->second] = (*it)[2].str();
    }
    return out;
}

TEST(DissectorTable, CodesAndNamesAreTheCommandTables) {
    const std::string lua = ReadFile(USBBOARD_LUA);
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
