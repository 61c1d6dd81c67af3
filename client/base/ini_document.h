// Two small readers for files the client gets from elsewhere: ReadFileToString loads a whole file
// as the text-mode C runtime hands it over, and IniDocument::Parse turns the text of an INI file
// (the service's "layout.ini") into an ordered list of sections with their key/value pairs.
// The client's own settings files go through the profile calls instead (see support/config.h).
//
// The parser keeps the quirks other files rely on: a cleaned line that starts with "[" or ends
// with "]" opens a section named by that line without its first and last character (blanks and
// bytes from 0x80 up removed); keys keep their blanks; "k=" lines are dropped; a value loses one
// pair of quotes and is then trimmed; pairs before the first section are dropped.
//
// Thread-safety: free functions may be called from any thread; an IniDocument is used by one
// thread at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct IniSection {
  std::wstring name;
  std::vector<std::pair<std::wstring, std::wstring>> entries;  // in file order, keys not unique
};

class IniDocument {
 public:
  // Replaces the sections by those of `text` (UTF-8); true when at least one section results.
  bool Parse(std::string text);

  std::vector<IniSection> sections;  // in file order; callers walk it and compare names
};

// The whole file in text mode (CR LF read as LF, a 0x1A byte ends it): only the bytes actually
// read. A file that cannot be opened, or an empty one, gives an empty string.
std::string ReadFileToString(std::wstring path);

// The line trimmed, then stripped of every byte outside 0x21..0x7E. Used by the parser.
std::string CleanIniLine(const std::string& line);
