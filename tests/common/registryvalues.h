#pragma once

#include "platform.h"
#include "regstore.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <string>

// The registry as a test checks it, through what the product itself reads: the backend's
// string read, and on Linux the store's own parser for a value's type.

// Whether `key` holds the value `name`, whatever its type: a number reads as its text too.
inline bool registryHasValue(platform::RegistryView view, const std::wstring &key,
                             const std::wstring &name)
{
    std::wstring value;
    return platform::registryReadString(view, key, name, &value);
}

// The REG_DWORD value `name` of `key`, from the store file in MIRVON_REGISTRY_DIR; -1 when
// it is missing, is not a REG_DWORD or the store cannot be read.
inline qint64 registryDword(platform::RegistryView view, const std::wstring &key,
                            const std::wstring &name)
{
    QFile file(qEnvironmentVariable("MIRVON_REGISTRY_DIR")
               + (view == platform::RegistryView::Bits32 ? "/HKLM-32.reg" : "/HKLM-64.reg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray content = file.readAll();
    platform::regstore::Store store;
    std::wstring error;
    if (!store.parse(content.toStdString(), &error)) {
        return -1;
    }
    const platform::regstore::Value *value = store.findValue(key, name);
    return value && value->type == platform::regstore::Value::Dword ? qint64(value->dword) : -1;
}
