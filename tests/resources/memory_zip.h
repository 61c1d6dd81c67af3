// Reads a zip archive held in memory with minizip (the skin archive of a linked resource):
// every entry's name and bytes.
#pragma once
#include <minizip/unzip.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace testzip {

struct MemoryFile {
  const unsigned char* data = nullptr;
  ZPOS64_T size = 0;
  ZPOS64_T pos = 0;
};

inline voidpf Open(voidpf opaque, const void*, int) { return opaque; }
inline uLong Read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemoryFile*>(stream);
  ZPOS64_T left = f->size - f->pos;
  uLong n = size < left ? size : static_cast<uLong>(left);
  std::memcpy(buf, f->data + f->pos, n);
  f->pos += n;
  return n;
}
inline uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
inline ZPOS64_T Tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->pos; }
inline long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemoryFile*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? f->pos : f->size;
  if (base + offset > f->size) return -1;
  f->pos = base + offset;
  return 0;
}
inline int Close(voidpf, voidpf) { return 0; }
inline int Error(voidpf, voidpf) { return 0; }

// Entry name -> bytes; empty when the memory is not a zip archive.
inline std::map<std::string, std::string> ReadAll(const void* data, size_t size) {
  std::map<std::string, std::string> out;
  MemoryFile file{static_cast<const unsigned char*>(data), size, 0};
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = Open;
  funcs.zread_file = Read;
  funcs.zwrite_file = Write;
  funcs.ztell64_file = Tell;
  funcs.zseek64_file = Seek;
  funcs.zclose_file = Close;
  funcs.zerror_file = Error;
  funcs.opaque = &file;
  unzFile zip = unzOpen2_64("memory", &funcs);
  if (!zip) return out;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[512];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) break;
    std::string bytes(static_cast<size_t>(info.uncompressed_size), '\0');
    if (unzOpenCurrentFile(zip) != UNZ_OK) break;
    int got = bytes.empty() ? 0 : unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    unzCloseCurrentFile(zip);
    if (got != static_cast<int>(bytes.size())) break;
    out[name] = std::move(bytes);
  }
  unzClose(zip);
  return out;
}

}  // namespace testzip
