#pragma once

// Links the way each system the tests run on can make them.

#include <string>

// A symbolic link at `link` to the path `target`, which need not exist. On Linux a
// symbolic link; on Windows a symbolic link where the process may make one, else under
// Wine a Unix symbolic link, which Wine shows as a reparse point.
bool makeSymbolicLink(const std::wstring &link, const std::wstring &target);

bool runningUnderWine();
