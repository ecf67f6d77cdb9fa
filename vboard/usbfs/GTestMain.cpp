// main() for GoogleTest binaries that use the virtual bus: the process gets
// its preload libraries and testbed before any test runs.
#include "VirtualBus.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    vboard::ensurePreloaded(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
