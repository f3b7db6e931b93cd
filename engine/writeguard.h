#pragma once

// Where extraction writes below the install folder, kept apart from the decoder: the
// part files' names, the folders on the way to a target, and the part files that
// earlier, interrupted runs left behind. Paths are relative to the current folder,
// which is the install folder while a run extracts.

#include "partfilename.h"

#include <QString>
#include <QVector>

// The part file of archive entry `index` whose target is `target`: a short name in the
// target's folder that depends only on the entry, so that a run killed before its
// rename leaves a file the next run overwrites, and whose length does not grow with
// the target's name.
QString partFilePath(const QString &target, quint32 index);

// Creates the folders on the way to `name` (and `name` itself when `includingLast`),
// one component at a time. False, with nothing created below it, when a component that
// exists is not a real folder: a symbolic link, a junction or other reparse point, or a
// file. A folder that cannot be created is left to the write that follows to report.
bool makeFoldersTo(const QString &name, bool includingLast);

// Removes part files of earlier runs from the folders that the archive writes files to,
// and from no other folder: those of partFilePath's form that none of the archive's
// entries would write again. `fileNames` holds entry i's name at index i for
// files, an empty string for folders. A folder reached through a link is not looked at.
void removeStalePartFiles(const QVector<QString> &fileNames);
