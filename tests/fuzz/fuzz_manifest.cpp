// The manifest as the install reads it, then looked up as it checks each file.
#include "qinstlthread.h"

#include <QJsonObject>
#include <QString>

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
    QJsonObject manifest;
    const QByteArray json(reinterpret_cast<const char *>(data), int(size));
    if (!QInstlThread::parseManifest(json, &manifest)) {
        return 0;
    }
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        const QString expected = manifest.value(it.key()).toString();
        if (expected != it.value().toString()) {
            __builtin_trap();
        }
    }
    return 0;
}
