// The journal as the next start reads it back from the install folder: whatever it
// accepts writes back to the same journal.
#include "installtransaction.h"

#include <cstddef>
#include <cstdint>

// Qt is built without frame pointers: only the slow unwinder follows an allocation's stack
// through Qt's JSON parser to the name lsan.supp gives its known leak by.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InstallTransaction::Journal journal;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    if (!InstallTransaction::parseJournal(bytes, &journal)) {
        return 0;
    }
    InstallTransaction::Journal again;
    if (!InstallTransaction::parseJournal(InstallTransaction::journalBytes(journal), &again)
        || again.committed != journal.committed || again.files.size() != journal.files.size()
        || again.folders.size() != journal.folders.size()) {
        __builtin_trap();
    }
    for (int i = 0; i < journal.files.size(); ++i) {
        const InstallTransaction::JournalFile &a = journal.files.at(i);
        const InstallTransaction::JournalFile &b = again.files.at(i);
        if (a.index != b.index || a.name != b.name || a.part != b.part || a.hasBackup != b.hasBackup
            || (a.hasBackup && a.backup != b.backup)) {
            __builtin_trap();
        }
    }
    return 0;
}
