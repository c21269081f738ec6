#pragma once
// Tests of the secure store: the file's bytes and the three commands with their results checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "commands/keystore.h"

namespace velmora {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// A value read through the command, which must answer.
inline std::optional<std::string> store_get(const ConfigDirSource& app, const std::string& k) {
  auto r = secure_store_get(app, k);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : std::nullopt;
}

inline void store_set(const ConfigDirSource& app, const std::string& k, const std::string& v) {
  auto st = secure_store_set(app, k, v);
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace velmora
