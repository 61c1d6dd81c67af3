// CDBHelper: the client's store of local data files. Stateless: every operation composes a
// path from the data root (UserSession::GetDataRoot) and a file name. Most files live in the
// data folder, data root + "datacenter\". No operation creates folders.
//
// Writes go through the data-file writer (base/datafile_writer.h): a temporary file beside the
// target renamed over it, so a reader or a crash never sees a half-written file. Failures show
// only in results.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pugi { class xml_node; }

class CDBHelper {
 public:
  // data root + "datacenter\"
  static std::wstring GetDataFolder();
  // Reads the data-folder file in text mode into out; false when it cannot be opened or is
  // empty (out then untouched). The string has the file's byte length (the bytes saved by the
  // line-end translation are zeros at its end).
  static bool ReadDataFile(std::string& out, const std::wstring& name);
  // Writes data in text mode (LF -> CR LF), replacing the file; empty data leaves it untouched.
  static void WriteFile(const std::string& data, const std::wstring& name);
  // The same in binary mode (raw bytes).
  static void WriteBinaryFile(const std::wstring& name, const std::string& data);
  static void DeleteDataFile(const std::wstring& name);
  // Size in bytes, -1 when there is no such file.
  static int64_t GetDataFileSize(const std::wstring& name);
  // Reads the data-folder file whole (text mode); false and one error line in
  // "log\Logic.log" when it cannot be opened.
  static bool ReadGameContent(std::string& out, const std::wstring& name);
  // The same for a file directly below the data root.
  static bool ReadGameContentRoot(std::string& out, const std::wstring& name);
  // The game's start path from "game_path.json" below the data root; true when that file was
  // read (path empty when the recorded path does not exist), false otherwise.
  static bool GetGameStartPath(int32_t gameId, std::wstring& path);
  static void LoadGameLists();
};

// The text of an XML node; empty when the node belongs to no document.
std::wstring GetXmlNodeText(const pugi::xml_node& node);
std::string GetXmlNodeTextUtf8(const pugi::xml_node& node);
// libcurl write callback: writes the block to the FILE* given as user pointer.
size_t CurlWriteToFile(void* data, size_t size, size_t count, void* user);
