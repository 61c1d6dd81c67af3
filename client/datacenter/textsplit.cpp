#include "datacenter/textsplit.h"

#include <cstdint>
#include <cstdlib>

namespace dc {

std::vector<std::string> Split(const std::string& text, char separator, bool keepEmpty) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    std::string piece = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (keepEmpty || !piece.empty()) out.push_back(piece);
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  if (keepEmpty && text.empty()) out.clear();
  return out;
}

int32_t ToInt(const std::string& text) { return static_cast<int32_t>(std::atoi(text.c_str())); }

}  // namespace dc
