// A zip archive reader for the archives the client deploys (optionally password-protected).
// Paths are Windows spellings, mapped by the platform layer.
//
// Entry names are checked before anything is written: a name that is absolute, carries a
// drive letter or has a ".." component would leave the target folder, and is refused.
#pragma once
#include <string>

class CZipReader {
 public:
  CZipReader() = default;
  ~CZipReader();
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;

  // Opens the archive; the password is used for every item (empty: none). False when the file
  // is missing or not a zip archive.
  bool Open(const std::wstring& path, const std::string& password = std::string());
  void Close();
  int Count() const { return m_count; }
  // The item's name as stored in the archive (UTF-8 read as wide text); empty when out of range.
  std::wstring Name(int index);
  // Extracts the item to the file at dest (parent folders created); a folder item creates the
  // folder. False on a read error, a wrong password or a failed write (a partial file is
  // removed).
  bool Extract(int index, const std::wstring& dest);
  // Extracts the item below folder (ending with a backslash) under its stored name; false,
  // with nothing written, for a name that would leave the folder.
  bool ExtractBelow(int index, const std::wstring& folder);

  // True when an entry name stays inside its target folder.
  static bool IsSafeEntryName(const std::wstring& name);

 private:
  bool GoTo(int index);
  void* m_zip = nullptr;
  int m_count = 0;
  std::string m_password;
};
