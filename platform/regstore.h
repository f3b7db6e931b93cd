#pragma once

// The registry store used where there is no Windows registry: the keys and values of
// one view, read from and written to the Windows registry export format.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace regstore {

struct Value {
    enum Type { String, Dword };
    std::wstring name;
    Type type = String;
    std::wstring text;
    std::uint32_t dword = 0;
};

struct Key {
    std::wstring path; // below HKEY_LOCAL_MACHINE, "\" separated, no leading or trailing "\"
    std::vector<Value> values;
};

class Store {
public:
    const Value *findValue(const std::wstring &key, const std::wstring &name) const;
    void setString(const std::wstring &key, const std::wstring &name, const std::wstring &text);
    void setDword(const std::wstring &key, const std::wstring &name, std::uint32_t value);
    // Removes the key and every key below it; returns whether anything was removed.
    bool deleteKey(const std::wstring &key);

    const std::vector<Key> &keys() const { return m_keys; }

    bool parse(const std::string &utf8, std::wstring *error);
    std::string serialize() const;

private:
    Key *findKey(const std::wstring &path);
    const Key *findKey(const std::wstring &path) const;
    Value &valueSlot(const std::wstring &key, const std::wstring &name);

    std::vector<Key> m_keys;
};

// Collapses repeated separators and drops leading and trailing ones.
std::wstring normalizeKeyPath(const std::wstring &path);

} // namespace regstore
} // namespace platform
