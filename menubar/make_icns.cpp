// Writes Kluva's application icon as an .icns file: make_icns OUTPUT.
// Run by the build when it assembles the macOS application bundle.
#include "companion/icon.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icns OUTPUT.icns\n");
        return 2;
    }
    std::string const bytes = kluva::icon::icns();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
