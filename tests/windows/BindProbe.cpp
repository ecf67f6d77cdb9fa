// Binds MPUSBAPI.dll as the program does at start and says how it went: the
// binding tests run it from folders with and without a DLL.
#include "MpusbAPI.h"

#include <cstdio>
#include <string>

int main() {
    std::string why;
    auto library = MpusbAPI::Bind(&why);
    if (!library) {
        std::fputs(why.c_str(), stdout);
        return 1;
    }
    std::printf("bound, version word %u", library->DriverVersion());
    return 0;
}
