#pragma once

#include <QString>

// Archive entry names are untrusted: a name is written below the install folder only
// when it is relative, has no drive letter and no empty, "." or ".." component.
// Both "/" and "\" count as separators, since Windows takes either.
bool isSafeEntryName(const QString &name);
