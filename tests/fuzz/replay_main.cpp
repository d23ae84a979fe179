// A main for a fuzz target without libFuzzer: runs every input named on the
// command line through LLVMFuzzerTestOneInput, as libFuzzer replays files.
// A directory stands for the files below it, in name order, leaving out
// *.md notes and hidden files. A failing input aborts the run (the targets
// abort or trap on a failed check); the input's name is printed first, so
// the log says which it was.
//
// Usage: replay_<target> FILE|DIR...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Defined by the targets that set up state once, before the first input.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The targets report a failed check through the sanitizer runtime's report
// stream; a build without one has no runtime, so the report goes to stderr.
extern "C" void __sanitizer_report_error_summary(const char* error_summary) {
    std::fprintf(stderr, "SUMMARY: %s\n", error_summary);
}
#endif

namespace {

namespace fs = std::filesystem;

bool wanted(const fs::path& path) {
    const std::string name = path.filename().string();
    return !name.empty() && name.front() != '.' && path.extension() != ".md";
}

// The files an argument stands for; false when it names nothing readable.
bool collect(const fs::path& argument, std::vector<fs::path>& files) {
    std::error_code error;
    if (fs::is_regular_file(argument, error)) {
        files.push_back(argument);
        return true;
    }
    if (!fs::is_directory(argument, error)) return false;
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(argument, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file(error) && wanted(it->path())) found.push_back(it->path());
    if (error) return false;
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    // A heap copy of exactly the input's size, as libFuzzer passes it, so
    // that ASan sees a read one past its end.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::memcpy(data.get(), bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    for (const fs::path& file : files) {
        std::printf("replaying %s\n", file.c_str());
        std::fflush(stdout);
        if (!replay(file)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            return 2;
        }
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
