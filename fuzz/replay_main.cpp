// The plain main of a fuzz target outside the fuzz build: runs the target once over every file named on the
// command line and every file of every folder named there (sorted, so a failure is reproducible). Files listed in
// an --open list (paths relative to the folder of that list) are skipped: their faults are known and open.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::set<fs::path> skip;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--open" && i + 1 < argc) {
      fs::path list = argv[++i];
      std::ifstream in(list);
      for (std::string line; std::getline(in, line);) {
        auto end = line.find_first_of(" \t#");
        line = line.substr(0, end);
        if (!line.empty()) skip.insert(fs::weakly_canonical(list.parent_path() / line));
      }
      continue;
    }
    fs::path p = arg;
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::exists(p)) {
      files.push_back(p);
    }
  }
  std::sort(files.begin(), files.end());
  std::size_t ran = 0, skipped = 0;
  for (const auto& f : files) {
    if (skip.count(fs::weakly_canonical(f))) {
      std::printf("skipped (open fault): %s\n", f.c_str());
      ++skipped;
      continue;
    }
    std::ifstream in(f, std::ios::binary);
    std::vector<char> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay: %s\n", f.c_str());
    // A copy of exactly the file's size, so that a read past the end is seen by AddressSanitizer.
    auto* data = new std::uint8_t[buf.size() ? buf.size() : 1];
    std::copy(buf.begin(), buf.end(), data);
    LLVMFuzzerTestOneInput(data, buf.size());
    delete[] data;
    ++ran;
  }
  std::printf("replayed %zu inputs, skipped %zu\n", ran, skipped);
  return ran == 0 ? 1 : 0;
}
