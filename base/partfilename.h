#pragma once

#include <QString>

// The name of the part file each installed file is written to in its target's folder
// before it is renamed over the target: ".mirvon-<entry number>.part". It depends only
// on the entry, so that a run killed before its rename leaves a file the next run
// overwrites. The packer refuses product files of this form.

constexpr char kPartFilePrefix[] = ".mirvon-";
constexpr char kPartFileSuffix[] = ".part";
// A replaced file waits under its entry's backup name until the install has put every
// file in place: ".mirvon-<entry number>.old".
constexpr char kBackupFileSuffix[] = ".old";

// The part name of a file that is no archive entry (the extra files, the font, the
// window's name file): beyond any entry's number.
constexpr quint32 kOwnPartIndex = 0xFFFFFFFF;

// The part file name (no folder) of archive entry `index`.
QString partFileName(quint32 index);

// Whether `fileName` (no folder) has the form of partFileName's names, in any case: the
// installer writes to Windows' file systems, which ignore case, so ".MIRVON-1.PART" is
// the same file there as ".mirvon-1.part".
bool isPartFileName(const QString &fileName);

// The backup file name (no folder) of archive entry `index`, and the test for its form.
QString backupFileName(quint32 index);
bool isBackupFileName(const QString &fileName);

// The lock file an install holds in its install folder while it runs, so that two
// installs into one folder from two login sessions never write there at once. The
// packer refuses it as a product file too.
constexpr char kInstallLockName[] = ".mirvon-install.lock";

// Whether `fileName` (no folder) is the lock file's name, in any case.
bool isInstallLockName(const QString &fileName);

// What an install is about to do to the folder, written before it replaces the first
// file and removed when it is done, so that the next start can finish an install that
// was killed halfway. Written under its part name, then renamed into place.
constexpr char kJournalName[] = ".mirvon-journal";
constexpr char kJournalPartName[] = ".mirvon-journal.part";

// Whether `fileName` (no folder) is one of the names above that the installer keeps for
// itself in the folders it writes to, in any case: part, backup, lock and journal files.
bool isInstallerOwnName(const QString &fileName);
