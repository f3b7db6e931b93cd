// Writes a distribution channel code into a built installer.
//
//   channelstamp <installer> [<code>]
//   channelstamp --tag <code> <signed installer>
//   channelstamp --tag-copies <codes file> <signed installer> [<folder>]
//
// The first form finds the exported 24-byte buffer "channelCode" through the executable's
// symbol table (ELF dynamic symbols, or the PE export directory), prints the code it
// holds and, when a new code is given, replaces it in place. The code holds at most 23
// bytes of UTF-8 text; the rest of the buffer is zero-filled. A signed executable is
// refused: its signature covers the buffer.
//
// The other two write the channel tag of a signed installer (channeltag.h), which its
// signature does not cover: --tag in place, --tag-copies into one copy per code of the
// file (one code a line, "-" for standard input), named <name>-<code>.exe, in <folder> or
// beside the installer. Tag codes are 1 to 23 bytes of [A-Za-z0-9_.-].

#include "channeltag.h"
#include "symbolfinder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace symbolfinder;

const char *outcomeText(channeltag::Outcome outcome)
{
    using channeltag::Outcome;
    switch (outcome) {
    case Outcome::Tagged:
        return "tagged";
    case Outcome::NotPe:
        return "not a Windows executable";
    case Outcome::ReadFailed:
        return "cannot be read";
    case Outcome::Unsigned:
        return "not signed: stamp it with channelstamp <installer> <code> before signing";
    case Outcome::TablePastEnd:
        return "its certificate table points past the end of the file";
    case Outcome::TableTooLarge:
        return "its certificate table is too large";
    case Outcome::NotAuthenticode:
        return "its certificate table holds no Authenticode signature";
    case Outcome::NoTagArea:
        return "its signature has no tag area: sign it with scripts/sign.sh, which reserves one";
    case Outcome::AreaCutShort:
        return "its tag area is cut short";
    case Outcome::Untagged:
        return "untagged";
    case Outcome::WrongMagic:
        return "its tag area holds something else than a tag";
    case Outcome::BadLength:
        return "its tag's length is invalid";
    case Outcome::ByteOutsideSet:
        return "its tag holds a byte outside [A-Za-z0-9_.-]";
    case Outcome::BytesAfterCode:
        return "its tag holds bytes after the code";
    }
    return "unknown";
}

channeltag::Result readTag(const Bytes &data)
{
    return channeltag::readTag(
        [&data](uint64_t offset, size_t size, unsigned char *out) {
            if (offset > data.size() || data.size() - offset < size) {
                return false;
            }
            std::memcpy(out, data.data() + offset, size);
            return true;
        },
        data.size());
}

// Writes the tag and the PE checksum that goes with it into `data`.
void applyTag(Bytes *data, const channeltag::Result &found, const std::string &code)
{
    const std::string tag = channeltag::encodeTag(code);
    std::memcpy(data->data() + found.tagOffset, tag.data(), tag.size());
    const uint32_t sum = channeltag::peChecksum(data->data(), data->size(), found.checksumOffset);
    for (int i = 0; i < 4; ++i) {
        (*data)[found.checksumOffset + i] = static_cast<unsigned char>(sum >> (8 * i));
    }
}

bool writeRange(std::fstream &out, const Bytes &data, uint64_t offset, size_t size)
{
    return bool(out.seekp(std::streamoff(offset)))
        && bool(out.write(reinterpret_cast<const char *>(data.data() + offset),
                          std::streamsize(size)));
}

bool readFile(const std::string &path, Bytes *data)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
    if (size < 0 || !in.seekg(0)) {
        return false;
    }
    data->resize(size_t(size));
    return bool(in.read(reinterpret_cast<char *>(data->data()), size));
}

// Reads the signed installer and finds its tag area; false with a message when it has none.
bool loadSigned(const std::string &path, Bytes *data, channeltag::Result *found)
{
    if (!readFile(path, data)) {
        std::fprintf(stderr, "channelstamp: cannot open %s\n", path.c_str());
        return false;
    }
    *found = readTag(*data);
    if (!channeltag::hasTagArea(found->outcome)) {
        std::fprintf(stderr, "channelstamp: %s: %s\n", path.c_str(), outcomeText(found->outcome));
        return false;
    }
    return true;
}

bool checkCode(const std::string &code)
{
    if (!channeltag::isValidCode(code)) {
        std::fprintf(stderr,
                     "channelstamp: a tag code is 1 to %zu bytes of [A-Za-z0-9_.-], not \"%s\"\n",
                     channeltag::kMaxCodeBytes, code.c_str());
        return false;
    }
    return true;
}

int tagInPlace(const std::string &code, const std::string &path)
{
    Bytes data;
    channeltag::Result found;
    if (!checkCode(code) || !loadSigned(path, &data, &found)) {
        return 1;
    }
    applyTag(&data, found, code);
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!out || !writeRange(out, data, found.tagOffset, channeltag::kTagBytes)
        || !writeRange(out, data, found.checksumOffset, 4) || !out.flush()) {
        std::fprintf(stderr, "channelstamp: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// One copy per code, each written under a temporary name and renamed into place, so that a
// server never hands out half a file.
int tagCopies(const std::string &listPath, const std::string &path, std::string folder)
{
    std::ifstream listFile;
    if (listPath != "-") {
        listFile.open(listPath);
        if (!listFile) {
            std::fprintf(stderr, "channelstamp: cannot open %s\n", listPath.c_str());
            return 1;
        }
    }
    std::istream &list = listPath == "-" ? std::cin : listFile;
    std::vector<std::string> codes;
    for (std::string line; std::getline(list, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (!checkCode(line)) {
            return 1;
        }
        codes.push_back(line);
    }
    Bytes data;
    channeltag::Result found;
    if (!loadSigned(path, &data, &found)) {
        return 1;
    }
    const size_t slash = path.find_last_of('/');
    if (folder.empty()) {
        folder = slash == std::string::npos ? "." : path.substr(0, slash);
    }
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) {
        name.resize(name.size() - 4);
    }
    for (const std::string &code : codes) {
        applyTag(&data, found, code);
        const std::string target = folder + "/" + name + "-" + code + ".exe";
        const std::string part = target + ".part";
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out
            || !out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()))
            || !out.flush()) {
            std::fprintf(stderr, "channelstamp: cannot write %s\n", part.c_str());
            std::remove(part.c_str());
            return 1;
        }
        out.close();
        if (std::rename(part.c_str(), target.c_str()) != 0) {
            std::fprintf(stderr, "channelstamp: cannot rename %s to %s\n", part.c_str(),
                         target.c_str());
            std::remove(part.c_str());
            return 1;
        }
        std::printf("%s\n", target.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--tag" && argc == 4) {
        return tagInPlace(argv[2], argv[3]);
    }
    if (mode == "--tag-copies" && (argc == 4 || argc == 5)) {
        return tagCopies(argv[2], argv[3], argc == 5 ? argv[4] : "");
    }
    if (argc < 2 || argc > 3 || mode.compare(0, 2, "--") == 0) {
        std::fprintf(stderr,
                     "usage: %s <installer> [<channel code>]\n"
                     "       %s --tag <code> <signed installer>\n"
                     "       %s --tag-copies <codes file> <signed installer> [<folder>]\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    Bytes data;
    if (!readFile(path, &data)) {
        std::fprintf(stderr, "channelstamp: cannot open %s\n", path.c_str());
        return 1;
    }
    uint64_t offset = 0;
    std::string error;
    const bool found = data.size() > 4
            && std::memcmp(data.data(),
                           "\x7f"
                           "ELF",
                           4)
                == 0
        ? findInElf(data, &offset, &error)
        : findInPe(data, &offset, &error);
    if (!found) {
        std::fprintf(stderr, "channelstamp: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    std::printf("%s\n", cString(data, offset).substr(0, kBufferSize - 1).c_str());
    if (argc == 2) {
        return 0;
    }

    const channeltag::Outcome signature = readTag(data).outcome;
    if (signature != channeltag::Outcome::NotPe && signature != channeltag::Outcome::Unsigned) {
        std::fprintf(stderr,
                     "channelstamp: %s is signed, and its signature covers the channel buffer:"
                     " stamp the channel before signing, or write it into the signature's tag"
                     " area with channelstamp --tag <code> %s\n",
                     path.c_str(), path.c_str());
        return 1;
    }
    const std::string code = argv[2];
    if (code.size() >= kBufferSize || code.find('\0') != std::string::npos) {
        std::fprintf(stderr, "channelstamp: the channel code may hold at most %zu bytes\n",
                     kBufferSize - 1);
        return 1;
    }
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    char buffer[kBufferSize] = {};
    std::memcpy(buffer, code.data(), code.size());
    if (!out || !out.seekp(std::streamoff(offset)) || !out.write(buffer, kBufferSize)
        || !out.flush()) {
        std::fprintf(stderr, "channelstamp: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}
