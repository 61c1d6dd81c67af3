// A zip archive writer for the reports the client uploads: entries from files or from bytes,
// deflated, names stored as given (UTF-8). Paths are Windows spellings, mapped by the platform
// layer. Read the result back with CZipReader.
//
// Usage: Create, then AddFile / AddBytes for each entry, then Close, whose result says whether
// the whole archive was written (a failed entry makes it false too). An archive that is not
// closed is closed by the destructor, and its result is lost.
// Thread-safety: one writer belongs to one thread.
#pragma once
#include <string>

class CZipWriter {
 public:
  CZipWriter() = default;
  ~CZipWriter();
  CZipWriter(const CZipWriter&) = delete;
  CZipWriter& operator=(const CZipWriter&) = delete;

  // Creates (replaces) the archive file; false when it cannot be made.
  bool Create(const std::wstring& path);
  // Adds the file's bytes as `entryName` with the file's modification time; false when the file
  // cannot be read or the entry not written.
  bool AddFile(const std::wstring& entryName, const std::wstring& sourcePath);
  // Adds the bytes as `entryName`, stamped with the current local time.
  bool AddBytes(const std::wstring& entryName, const std::string& bytes);
  // Writes the central directory and closes the file; true only when every step succeeded.
  bool Close();
  bool IsOpen() const { return m_zip != nullptr; }

 private:
  bool AddEntry(const std::wstring& entryName, const std::string& bytes, long long mtime);
  void* m_zip = nullptr;
  bool m_failed = false;
};
