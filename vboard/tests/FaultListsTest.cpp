// The fault lists the READMEs give, held to the table the launcher, the
// control lines and our MPUSBAPI.dll read (FaultTable): the same names, in
// the same order, none left out.
#include "Faults.h"
#include "TextFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The names in backticks in `text`, in order.
std::vector<std::string> Quoted(const std::string& text) {
    std::vector<std::string> names;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        names.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return names;
}

// The first cell of each row of the table under the header line `header`.
std::vector<std::string> FirstColumn(const std::string& text, const std::string& header) {
    std::vector<std::string> names;
    std::size_t at = text.find(header);
    if (at == std::string::npos) {
        return names;
    }
    std::istringstream rows(text.substr(at));
    std::string row;
    std::getline(rows, row); // the header
    std::getline(rows, row); // |---|
    while (std::getline(rows, row) && row.rfind("| ", 0) == 0) {
        const std::vector<std::string> cells = Quoted(row.substr(0, row.find(" |", 2)));
        names.push_back(cells.empty() ? row : cells.front());
    }
    return names;
}

// The backticked names from `start` to the end of its sentence or row.
std::vector<std::string> ListAfter(const std::string& text, const std::string& start,
                                   const std::string& end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos) {
        return {};
    }
    const std::size_t to = text.find(end, from + start.size());
    return Quoted(text.substr(from + start.size(), to - from - start.size()));
}

std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (const vboard::FaultInfo& f : vboard::FaultTable) {
        names.emplace_back(f.name);
    }
    return names;
}

TEST(FaultLists, EveryReadmeListsTheTable) {
    const std::string top = ReadTextFile(SOURCE_DIR "/README.md");
    const std::string vboardReadme = ReadTextFile(SOURCE_DIR "/vboard/README.md");
    const std::string dllReadme = ReadTextFile(SOURCE_DIR "/vboard/mpusbapi/README.md");
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(vboardReadme.empty());
    ASSERT_FALSE(dllReadme.empty());

    EXPECT_EQ(ListAfter(top, "switch faults (", "):"), TableNames()) << "README.md";
    EXPECT_EQ(FirstColumn(vboardReadme, "| Kind | What the board does"), TableNames())
        << "vboard/README.md";
    EXPECT_EQ(ListAfter(dllReadme, "KIND one of ", " |"), TableNames())
        << "vboard/mpusbapi/README.md";
}

TEST(FaultLists, EachFaultHasItsHelpAndIsFoundByName) {
    for (const vboard::FaultInfo& f : vboard::FaultTable) {
        EXPECT_FALSE(f.help.empty()) << f.name;
        EXPECT_EQ(vboard::parseFault(f.name), f.fault) << f.name;
        EXPECT_EQ(vboard::faultName(f.fault), f.name);
    }
}

} // namespace
