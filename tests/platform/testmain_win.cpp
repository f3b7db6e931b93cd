#include "childprocess_win.h"
#include "platform.h"

#include <gtest/gtest.h>

// A copy started by ChildProcess runs its role; otherwise this is the test program.
int main(int argc, char **argv)
{
    std::vector<std::wstring> arguments;
    for (const std::string &arg : platform::commandLineUtf8(argc, argv)) {
        arguments.push_back(platform::fromUtf8(arg));
    }
    int exitCode = 0;
    if (ChildProcess::runRole(arguments, &exitCode)) {
        return exitCode;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
