// heic_fixtures DIR: writes the HEIC files of the conversion-limit tests into
// DIR (files whose streams or derived items would make the decoder allocate
// far more than they declare, and sound photos that look alike), one line
// per file on standard output: its name, "refused" or "converts", and what
// it is. Beside them, files that make libheif take gigabytes while it reads
// them, which only the converter process's memory limit stops ("limit").
// Used by heic_memory.py; not a test.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "codec/fixtures/heif_item_fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: heic_fixtures DIR\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        for (const auto& c : kv::test::heic_decode_cases()) {
            kv::test::write_heif_file(dir / c.file_name, c.file);
            std::printf("%s\t%s\t%s\n", c.file_name.c_str(),
                        c.error.empty() ? "converts" : "refused", c.name.c_str());
        }
        for (const auto& c : kv::test::heic_reading_cases()) {
            kv::test::write_heif_file(dir / c.file_name, c.file);
            std::printf("%s\tlimit\t%s\n", c.file_name.c_str(), c.name.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "heic_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
