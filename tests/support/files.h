// Small file helpers for tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// Reads the whole file byte for byte, with no newline translation; a file that cannot be opened
// gives an empty string.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces any earlier content of the file.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace testsupport
