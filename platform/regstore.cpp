/*
 * Holds registry keys as a flat list of full paths, each with its own values, and converts that
 * list to and from export text. There are no parent links: nesting exists only in the path
 * strings, which isBelow compares when a subtree is deleted. Lookups and setters go through
 * normalizeKeyPath and findKey, so spelling variants of a path reach the same entry. parse and
 * serialize share the header, hive and end marker constants, and unquote undoes what quote does,
 * so a change to one side of the format needs the matching change on the other.
 */
#include "regstore.h"

#include "platform.h"

#include <cstdio>
#include <cwctype>

namespace platform {
namespace regstore {

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
const char kHive[] = "HKEY_LOCAL_MACHINE";
// Written as the last line so that a file cut short at a line boundary is still noticed.
const char kEndMarker[] = ";END";

// Registry names compare case-insensitively, as on Windows.
bool sameName(const std::wstring &a, const std::wstring &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
}

// The separator check keeps siblings apart: "Software\App" is below "Software", "Software2" is
// not. A path is not below itself, so deleteKey tests for equality as well.
bool isBelow(const std::wstring &path, const std::wstring &ancestor)
{
    return path.size() > ancestor.size() && path[ancestor.size()] == L'\\'
        && sameName(path.substr(0, ancestor.size()), ancestor);
}

// Escaping line breaks keeps each value on one line, which parse relies on when it splits the
// text. Working on UTF-8 bytes is fine, because the bytes of a multi-byte character are all 0x80
// or above and cannot match a case here.
std::string quote(const std::wstring &text)
{
    std::string out = "\"";
    for (char c : toUtf8(text)) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

// Reads a quoted string starting at `pos`; leaves `pos` after the closing quote.
bool unquote(const std::string &line, size_t *pos, std::wstring *text)
{
    // On failure neither `pos` nor `text` has been changed. For "a"=... starting at 0, success
    // leaves `pos` at 3, on the equals sign.
    if (*pos >= line.size() || line[*pos] != '"') {
        return false;
    }
    std::string out;
    for (size_t i = *pos + 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            *text = fromUtf8(out);
            *pos = i + 1;
            return true;
        }
        if (c == '\\') {
            if (++i >= line.size()) {
                return false;
            }
            switch (line[i]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            // An escape that quote does not write makes the whole string malformed instead of
            // being passed through.
            default:
                return false;
            }
            continue;
        }
        out += c;
    }
    return false;
}

bool parseDword(const std::string &digits, std::uint32_t *value)
{
    // Exactly eight digits are required, so the value cannot overflow 32 bits and trailing
    // characters on the line are rejected. "0000001f" gives 1 * 16 + 15 = 31.
    if (digits.size() != 8) {
        return false;
    }
    std::uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * 16 + std::uint32_t(d);
    }
    *value = v;
    return true;
}

} // namespace

std::wstring normalizeKeyPath(const std::wstring &path)
{
    std::wstring out;
    for (wchar_t c : path) {
        // An empty `out` counts as a separator, which drops leading ones: "\\A\\\\B\\" written in
        // C++ source becomes A\B once the loop below has removed the trailing one.
        if (c == L'\\' && (out.empty() || out.back() == L'\\')) {
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == L'\\') {
        out.pop_back();
    }
    return out;
}

Key *Store::findKey(const std::wstring &path)
{
    for (Key &k : m_keys) {
        if (sameName(k.path, path)) {
            return &k;
        }
    }
    return nullptr;
}

const Key *Store::findKey(const std::wstring &path) const
{
    // The cast is sound because the non-const overload modifies nothing, and the result becomes
    // const again on return.
    return const_cast<Store *>(this)->findKey(path);
}

// The returned pointer points into the store's vectors, so it must not be kept across a setter,
// deleteKey or parse.
const Value *Store::findValue(const std::wstring &key, const std::wstring &name) const
{
    const Key *k = findKey(normalizeKeyPath(key));
    if (!k) {
        return nullptr;
    }
    for (const Value &v : k->values) {
        if (sameName(v.name, name)) {
            return &v;
        }
    }
    return nullptr;
}

// Finds the value or creates it, along with its key if needed. The reference holds only until the
// vectors next change; both setters fill it at once. An existing value keeps the letter case of
// its first spelling.
Value &Store::valueSlot(const std::wstring &key, const std::wstring &name)
{
    const std::wstring path = normalizeKeyPath(key);
    Key *k = findKey(path);
    if (!k) {
        m_keys.push_back(Key { path, {} });
        // Taken after the push_back, which may have moved the keys to new storage.
        k = &m_keys.back();
    }
    for (Value &v : k->values) {
        if (sameName(v.name, name)) {
            return v;
        }
    }
    k->values.push_back(Value {});
    k->values.back().name = name;
    return k->values.back();
}

void Store::setString(const std::wstring &key, const std::wstring &name, const std::wstring &text)
{
    Value &v = valueSlot(key, name);
    v.type = Value::String;
    v.text = text;
    // The field of the other type is reset, so a value that changes type carries nothing stale.
    v.dword = 0;
}

void Store::setDword(const std::wstring &key, const std::wstring &name, std::uint32_t value)
{
    Value &v = valueSlot(key, name);
    v.type = Value::Dword;
    v.text.clear();
    v.dword = value;
}

bool Store::deleteKey(const std::wstring &key)
{
    const std::wstring path = normalizeKeyPath(key);
    const size_t before = m_keys.size();
    std::vector<Key> kept;
    for (Key &k : m_keys) {
        // An empty path stands for the hive itself, so the condition fails for each key and the
        // store is emptied.
        if (!path.empty() && !sameName(k.path, path) && !isBelow(k.path, path)) {
            kept.push_back(std::move(k));
        }
    }
    m_keys = std::move(kept);
    return m_keys.size() != before;
}

// Builds the new keys aside and replaces m_keys only once the whole text has been accepted; a
// failure leaves the store as it was. `error` may be null.
bool Store::parse(const std::string &utf8, std::wstring *error)
{
    auto fail = [error](size_t lineNo, const std::string &what) {
        if (error) {
            std::string msg = what;
            if (lineNo) {
                msg = "line " + std::to_string(lineNo) + ": " + what;
            }
            *error = fromUtf8(msg);
        }
        return false;
    };

    std::string text = utf8;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    if (text.empty()) {
        return fail(0, "the file is empty");
    }
    if (text.back() != '\n') {
        return fail(0, "the file is cut short (its last line is incomplete)");
    }

    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // Always finds a line break, since the text was just checked to end with one.
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }

    if (lines.front() != kHeader) {
        return fail(1, "not a registry file (expected \"" + std::string(kHeader) + "\")");
    }
    size_t last = lines.size();
    // Blank lines after the end marker are tolerated; `last` ends up one past the marker.
    while (last > 0 && lines[last - 1].empty()) {
        --last;
    }
    if (last == 0 || lines[last - 1] != kEndMarker) {
        return fail(0, "the file is cut short (its end marker is missing)");
    }

    std::vector<Key> keys;
    const std::string hivePrefix = std::string("[") + kHive + "\\";
    // Starts after the header and stops before the end marker. With five lines up to and including
    // the marker, i runs from 1 to 3.
    for (size_t i = 1; i + 1 < last; ++i) {
        const std::string &line = lines[i];
        const size_t lineNo = i + 1;
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            if (line.compare(0, hivePrefix.size(), hivePrefix) != 0 || line.back() != ']') {
                return fail(lineNo, "unexpected key header: " + line);
            }
            // The prefix ends in a backslash and the line in a bracket, so the line is longer than
            // the prefix and the length cannot wrap below zero.
            std::wstring path = normalizeKeyPath(
                fromUtf8(line.substr(hivePrefix.size(), line.size() - hivePrefix.size() - 1)));
            if (path.empty()) {
                return fail(lineNo, "empty key name");
            }
            keys.push_back(Key { path, {} });
            continue;
        }
        if (keys.empty()) {
            return fail(lineNo, "a value before any key");
        }
        Value value;
        size_t pos = 0;
        // An unquoted @ is the key's default value, stored under an empty name.
        if (line[0] == '@') {
            pos = 1;
        } else if (!unquote(line, &pos, &value.name)) {
            return fail(lineNo, "malformed value name: " + line);
        }
        if (pos >= line.size() || line[pos] != '=') {
            return fail(lineNo, "missing \"=\": " + line);
        }
        ++pos;
        if (line.compare(pos, 6, "dword:") == 0) {
            value.type = Value::Dword;
            if (!parseDword(line.substr(pos + 6), &value.dword)) {
                return fail(lineNo, "malformed dword: " + line);
            }
        } else {
            value.type = Value::String;
            // Nothing may follow the closing quote.
            if (!unquote(line, &pos, &value.text) || pos != line.size()) {
                return fail(lineNo, "malformed string value: " + line);
            }
        }
        keys.back().values.push_back(value);
    }
    m_keys = std::move(keys);
    return true;
}

std::string Store::serialize() const
{
    std::string out = std::string(kHeader) + "\n\n";
    for (const Key &k : m_keys) {
        out += std::string("[") + kHive + "\\" + toUtf8(k.path) + "]\n";
        for (const Value &v : k.values) {
            // A value really named "@" is written in quotes and so stays distinct from the default
            // one.
            out += v.name.empty() ? std::string("@") : quote(v.name);
            out += '=';
            if (v.type == Value::Dword) {
                char buf[16];
                // Zero-padded to the eight digits parseDword demands: 10 becomes dword:0000000a.
                // With the terminator that is 15 bytes, which fits the buffer.
                std::snprintf(buf, sizeof buf, "dword:%08x", unsigned(v.dword));
                out += buf;
            } else {
                out += quote(v.text);
            }
            out += '\n';
        }
        out += '\n';
    }
    out += kEndMarker;
    out += '\n';
    return out;
}

} // namespace regstore
} // namespace platform
