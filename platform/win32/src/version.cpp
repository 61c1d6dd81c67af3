#include "win32/version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "win32/error.h"
#include "win32/paths.h"

namespace {

constexpr char kSection[] = ".kestrun_version";
constexpr uint32_t kBlockMagic = 0x4B565631;  // "KVV1": our block's header

// The bytes of the version section of an ELF64 file; empty when it has none.
std::string ReadVersionSection(const std::wstring& windowsPath) {
  std::ifstream file(win32::MapPath(windowsPath), std::ios::binary);
  if (!file) return std::string();
  Elf64_Ehdr header;
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum) {
    return std::string();
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  file.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!file.read(reinterpret_cast<char*>(sections.data()), sizeof(Elf64_Shdr) * sections.size())) return std::string();
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size > (1u << 20)) return std::string();
  std::string nameTable(names.sh_size, '\0');
  file.seekg(static_cast<std::streamoff>(names.sh_offset));
  if (!file.read(&nameTable[0], static_cast<std::streamsize>(nameTable.size()))) return std::string();
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= nameTable.size() || std::strcmp(nameTable.c_str() + s.sh_name, kSection) != 0) continue;
    if (s.sh_size != sizeof(VS_FIXEDFILEINFO) || s.sh_type == SHT_NOBITS) return std::string();
    std::string bytes(s.sh_size, '\0');
    file.seekg(static_cast<std::streamoff>(s.sh_offset));
    if (!file.read(&bytes[0], static_cast<std::streamsize>(bytes.size()))) return std::string();
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, bytes.data(), sizeof info);
    if (info.dwSignature != VS_FFI_SIGNATURE) return std::string();
    return bytes;
  }
  return std::string();
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  if (path == nullptr || ReadVersionSection(path).empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(uint32_t) + sizeof(VS_FIXEDFILEINFO);
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  std::string bytes = path != nullptr ? ReadVersionSection(path) : std::string();
  if (bytes.empty()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  if (data == nullptr || size < sizeof(uint32_t) + bytes.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, &kBlockMagic, sizeof kBlockMagic);
  std::memcpy(static_cast<char*>(data) + sizeof kBlockMagic, bytes.data(), bytes.size());
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  uint32_t magic = 0;
  if (block == nullptr || subBlock == nullptr || buffer == nullptr) return FALSE;
  std::memcpy(&magic, block, sizeof magic);
  if (magic != kBlockMagic || std::wcscmp(subBlock, L"\\") != 0) return FALSE;
  *buffer = const_cast<char*>(static_cast<const char*>(block) + sizeof magic);
  if (length != nullptr) *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
