// The data test's request, as every test of it expects to see it sent.
#pragma once

#include "BoardProtocol.h"

#include <cstdint>
#include <vector>

// Command 0x04, count 48, then 0 .. 47.
inline std::vector<std::uint8_t> TestPattern() {
    std::vector<std::uint8_t> p{Board::CmdWriteReadData, Board::TestDataBytes};
    for (std::uint8_t i = 0; i < Board::TestDataBytes; ++i) {
        p.push_back(i);
    }
    return p;
}
