#include "base/ini_document.h"

#include <windows.h>

#include <cstdio>

#include "base/string_util.h"

std::string ReadFileToString(std::wstring path) {
  std::string out;
  FILE* file = _wfsopen(path.c_str(), L"r", _SH_DENYNO);
  if (!file) return out;
  // The size on disk bounds the read; text mode may hand over fewer bytes (CR LF pairs, 0x1A).
  long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    size_t got = std::fread(out.data(), 1, out.size(), file);
    out.resize(got);  // no zero tail: only what the read delivered
  }
  std::fclose(file);
  return out;
}

std::string CleanIniLine(const std::string& line) {
  std::string trimmed = TrimString(line);
  std::string out;
  out.reserve(trimmed.size());
  for (unsigned char c : trimmed) {
    if (c >= 0x21 && c <= 0x7E) out += static_cast<char>(c);
  }
  return out;
}

bool IniDocument::Parse(std::string text) {
  std::vector<std::string> lines;
  SplitString(std::move(text), '\n', lines);
  sections.clear();
  for (const std::string& raw : lines) {
    std::string cleaned = CleanIniLine(raw);
    if (cleaned.empty()) continue;
    if (cleaned[0] == '#' || cleaned[0] == ';') continue;
    if (cleaned[0] == '[' || cleaned.back() == ']') {
      IniSection section;
      // A one-character line ("[" or "]") names an empty section.
      if (cleaned.size() >= 2) section.name = Utf8ToWide(cleaned.substr(1, cleaned.size() - 2));
      sections.push_back(std::move(section));
      continue;
    }
    if (raw.find('=') == std::string::npos) continue;
    std::vector<std::string> pieces;
    SplitString(raw, '=', pieces);
    if (pieces.size() < 2) continue;
    std::wstring key = Utf8ToWide(pieces[0]);
    std::wstring value;
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (i > 1) value += L'=';
      value += Utf8ToWide(pieces[i]);
    }
    if (!value.empty() && (value.front() == L'"' || value.back() == L'"')) {
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::wstring();
    }
    value = TrimWString(std::move(value));
    if (sections.empty()) continue;  // pairs before the first section are dropped
    sections.back().entries.emplace_back(std::move(key), std::move(value));
  }
  return !sections.empty();
}
