#include "datacenter/cdbhelper.h"

#include <windows.h>
#include <win32/crtfile.h>

#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "base/datafile_writer.h"
#include "base/logger.h"
#include "base/string_util.h"
#include "datacenter/cdatacenter.h"
#include "datacenter/cprotohelper.h"
#include "win32/paths.h"

namespace {

std::wstring DataRoot() { return CDataCenter::GetInstance()->m_userSession.GetDataRoot(); }

bool ReadStream(std::string& out, const std::wstring& path) {
  std::ifstream stream(win32::MapPath(path));
  if (!stream.good()) {
    KLOG_ERROR(L"log\\Logic.log") << " CDBHelper::ReadGameContent file not exist.";
    return false;
  }
  // Text mode as the Windows runtime hands it over (CR LF -> LF).
  std::stringstream buffer;
  buffer << stream.rdbuf();
  out = win32::TextModeDecode(buffer.str());
  return true;
}

}  // namespace

std::wstring CDBHelper::GetDataFolder() { return DataRoot() + L"datacenter\\"; }

bool CDBHelper::ReadDataFile(std::string& out, const std::wstring& name) {
  FILE* file = _wfopen((GetDataFolder() + name).c_str(), L"r");
  if (file == nullptr) return false;
  fseek(file, 0, SEEK_END);
  long length = ftell(file);
  bool ok = false;
  if (length > 0) {
    fseek(file, 0, SEEK_SET);
    std::string content(static_cast<size_t>(length), '\0');
    size_t read = fread(&content[0], 1, content.size(), file);
    (void)read;  // fewer bytes than on disk in text mode; the rest stays zero
    out = std::move(content);
    ok = true;
  }
  fclose(file);
  return ok;
}

void CDBHelper::WriteFile(const std::string& data, const std::wstring& name) {
  if (data.empty()) return;
  WriteFileReplacing(GetDataFolder() + name, data, true);
}

void CDBHelper::WriteBinaryFile(const std::wstring& name, const std::string& data) {
  if (data.empty()) return;
  WriteFileReplacing(GetDataFolder() + name, data);
}

void CDBHelper::DeleteDataFile(const std::wstring& name) { DeleteFileW((GetDataFolder() + name).c_str()); }

int64_t CDBHelper::GetDataFileSize(const std::wstring& name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((GetDataFolder() + name).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return -1;
  FindClose(find);
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool CDBHelper::ReadGameContent(std::string& out, const std::wstring& name) {
  return ReadStream(out, GetDataFolder() + name);
}

bool CDBHelper::ReadGameContentRoot(std::string& out, const std::wstring& name) {
  return ReadStream(out, DataRoot() + name);
}

bool CDBHelper::GetGameStartPath(int32_t gameId, std::wstring& path) {
  std::string text;
  if (!ReadGameContentRoot(text, L"game_path.json")) return false;
  std::string utf8;
  CProtoHelper::ParseGameRegPaths(gameId, text, utf8);
  std::wstring wide = Utf8ToWide(utf8);
  path = (!wide.empty() && PathFileExistsW(wide.c_str())) ? wide : std::wstring();
  return true;
}

void CDBHelper::LoadGameLists() {
  for (const wchar_t* name : {L"datacenter\\gamelist.json", L"datacenter\\mygame.json"}) {
    std::string text;
    win32::ReadTextFile(DataRoot() + name, &text);
    if (text.empty()) continue;
    STGamePage page;
    CProtoHelper::ParseGameListJson(text, page);
  }
}

std::wstring GetXmlNodeText(const pugi::xml_node& node) {
  if (!node || node.root().type() != pugi::node_document) return std::wstring();
  return Utf8ToWide(std::string(node.text().get()));
}

std::string GetXmlNodeTextUtf8(const pugi::xml_node& node) { return WideToUtf8(GetXmlNodeText(node)); }

size_t CurlWriteToFile(void* data, size_t size, size_t count, void* user) {
  return fwrite(data, size, count, static_cast<FILE*>(user));
}
