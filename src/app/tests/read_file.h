#pragma once
// Reads a whole file of the source tree or the built page as bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora::test_files {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velmora::test_files
