// What the search URL's query part must be, written independently of the
// library: every byte but A-Z a-z 0-9 - . _ ~ as %XX with upper-case digits.
// Shared by the tests and the fuzz target that check whole URLs.
#pragma once

#include <string>

namespace qtune_model {

inline std::string percent_encoded(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qtune_model
