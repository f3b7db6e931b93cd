/*
 * Converts between wide strings and UTF-8 without reporting errors: what is no valid character
 * becomes U+FFFD. Both directions handle one code point at a time, and the size of wchar_t decides
 * whether one above U+FFFF takes a single unit or a surrogate pair. Text in which something was
 * replaced does not convert back to its original.
 */
#include "platform.h"

namespace platform {

// wchar_t is UTF-16 on Windows and UTF-32 elsewhere; both are handled here.
std::string toUtf8(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = std::uint32_t(text[i]);
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            std::uint32_t low = std::uint32_t(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Catches surrogates that were not joined into a pair above; UTF-8 has no form for them.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring fromUtf8(const std::string &text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        std::uint32_t c;
        int extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        // Keeps text[i + k] below within range. A sequence that would run past the end stops the
        // decoding with one U+FFFD.
        if (extra > 0 && i + extra >= text.size()) {
            out += wchar_t(0xFFFD);
            break;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            c = (c << 6) | (cb & 0x3F);
        }
        // An overlong form (C0 8A for a line break), a surrogate or a value past U+10FFFF
        // is no character: read as one, it would smuggle in what the plain form is
        // checked for.
        static const std::uint32_t kLeast[] = { 0, 0x80, 0x800, 0x10000 };
        if (!ok || c < kLeast[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            out += wchar_t(0xFFFD);
            // Skips only the lead byte, so decoding resumes at the very next one; C0 8A yields two
            // U+FFFD.
            ++i;
            continue;
        }
        i += extra + 1;
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            c -= 0x10000;
            // U+1F600 leaves 0xF600 after the subtraction, which splits into D83D and DE00.
            out += wchar_t(0xD800 + (c >> 10));
            out += wchar_t(0xDC00 + (c & 0x3FF));
        } else {
            out += wchar_t(c);
        }
    }
    return out;
}

} // namespace platform
