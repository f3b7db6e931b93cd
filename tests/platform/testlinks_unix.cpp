/*
 * Makes symbolic links with symlink(2) from UTF-8 paths and reports Wine as absent.
 */
#include "testlinks.h"

#include "platform.h"

#include <unistd.h>

bool makeSymbolicLink(const std::wstring &link, const std::wstring &target)
{
    return ::symlink(platform::toUtf8(target).c_str(), platform::toUtf8(link).c_str()) == 0;
}

bool runningUnderWine()
{
    return false;
}
