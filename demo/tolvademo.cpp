// Stand-in for the product's executables (tolva.exe, tolvaSdk.exe, Uninstall.exe).
// It does what tests need to see of a real product: it records how it was started
// and, when asked, stays running so that the installer meets a product in use.
//
//   MIRVON_DEMO_RECORD_DIR  folder that receives one file per start, named
//                           <program>-<pid>.txt: the program's file name, the working
//                           folder, then one line per argument
//   MIRVON_DEMO_STAY_SECONDS  seconds to keep running after recording (at most 600)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <direct.h>
#include <process.h>
#define getcwd _getcwd
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

std::string baseName(const char *path)
{
    const std::string p = path ? path : "";
    const size_t slash = p.find_last_of("/\\");
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool record(const char *dir, int argc, char **argv)
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        return false;
    }
    const std::string name = baseName(argv[0]) + "-" + std::to_string(getpid()) + ".txt";
    const std::string path = std::string(dir) + "/" + name;
    // Written under a temporary name and renamed, so a reader never sees half a record.
    const std::string partial = path + ".partial";
    FILE *f = std::fopen(partial.c_str(), "w");
    if (!f) {
        return false;
    }
    std::fprintf(f, "%s\n%s\n", baseName(argv[0]).c_str(), cwd);
    for (int i = 1; i < argc; ++i) {
        std::fprintf(f, "%s\n", argv[i]);
    }
    const bool written = std::fclose(f) == 0;
    return written && std::rename(partial.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *dir = std::getenv("MIRVON_DEMO_RECORD_DIR");
    if (dir && *dir && !record(dir, argc, argv)) {
        std::perror("tolvademo: cannot record the start");
        return 1;
    }
    if (const char *stay = std::getenv("MIRVON_DEMO_STAY_SECONDS")) {
        const long seconds = std::strtol(stay, nullptr, 10);
        if (seconds > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds < 600 ? seconds : 600));
        }
    }
    return 0;
}
