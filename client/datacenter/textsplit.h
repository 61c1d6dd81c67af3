// Splitting helpers of the data center's file and event parsers.
#pragma once
#include <string>
#include <vector>

namespace dc {
// Pieces of text between separators. keepEmpty=false drops empty pieces; a text without the
// separator is one piece (when not empty, or always with keepEmpty).
std::vector<std::string> Split(const std::string& text, char separator, bool keepEmpty);
// The C library's decimal conversion of the leading characters (no digits give 0).
int32_t ToInt(const std::string& text);
}  // namespace dc
