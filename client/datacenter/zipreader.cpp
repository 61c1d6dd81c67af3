#include "datacenter/zipreader.h"

#include <windows.h>
#include <win32/crtfile.h>
#include <win32/paths.h>

#include <minizip/unzip.h>
#include <zlib.h>

#include <vector>

#include "base/logger.h"
#include "base/string_util.h"

namespace {

// The traditional PKWARE encryption of password-protected items (the zip format's own
// stream cipher). Done here because the system's minizip is built without it.
class ZipCryptoKeys {
 public:
  explicit ZipCryptoKeys(const std::string& password) {
    for (unsigned char c : password) Update(c);
  }
  unsigned char Decrypt(unsigned char cipher) {
    unsigned char plain = cipher ^ Stream();
    Update(plain);
    return plain;
  }

 private:
  static uint32_t Crc(uint32_t crc, unsigned char b) {
    const z_crc_t* table = get_crc_table();
    return table[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  unsigned char Stream() const {
    uint32_t temp = (k2_ | 2) & 0xffff;
    return static_cast<unsigned char>(((temp * (temp ^ 1)) >> 8) & 0xff);
  }
  void Update(unsigned char c) {
    k0_ = Crc(k0_, c);
    k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
    k2_ = Crc(k2_, static_cast<unsigned char>(k1_ >> 24));
  }
  uint32_t k0_ = 0x12345678u;
  uint32_t k1_ = 0x23456789u;
  uint32_t k2_ = 0x34567890u;
};

// Decrypts and unpacks one encrypted item read raw; false for a wrong password or bad data.
bool DecryptItem(const std::string& raw, const unz_file_info64& info, const std::string& password,
                 std::string& out) {
  if (raw.size() < 12) return false;
  ZipCryptoKeys keys(password);
  std::string plain(raw.size(), '\0');
  for (size_t i = 0; i < raw.size(); ++i) plain[i] = static_cast<char>(keys.Decrypt(static_cast<unsigned char>(raw[i])));
  // The last header byte checks the password: the CRC's high byte, or the time's with a data
  // descriptor.
  unsigned char check = static_cast<unsigned char>(plain[11]);
  unsigned char expected = (info.flag & 8) ? static_cast<unsigned char>((info.dosDate >> 8) & 0xff)
                                           : static_cast<unsigned char>((info.crc >> 24) & 0xff);
  if (check != expected) return false;
  std::string data = plain.substr(12);
  if (info.compression_method == 0) {
    out = data;
  } else if (info.compression_method == Z_DEFLATED) {
    if (info.uncompressed_size > (1ull << 31)) return false;
    out.assign(static_cast<size_t>(info.uncompressed_size), '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(&data[0]);
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.empty() ? nullptr : &out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    if (result != Z_STREAM_END || stream.total_out != out.size()) return false;
  } else {
    return false;
  }
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  return crc == info.crc;
}

}  // namespace

CZipReader::~CZipReader() { Close(); }

bool CZipReader::Open(const std::wstring& path, const std::string& password) {
  Close();
  std::string linuxPath = win32::MapPath(path);
  unzFile zip = unzOpen64(linuxPath.c_str());
  if (zip == nullptr) return false;
  unz_global_info64 info;
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) {
    unzClose(zip);
    return false;
  }
  m_zip = zip;
  m_count = static_cast<int>(info.number_entry);
  m_password = password;
  return true;
}

void CZipReader::Close() {
  if (m_zip != nullptr) unzClose(static_cast<unzFile>(m_zip));
  m_zip = nullptr;
  m_count = 0;
}

bool CZipReader::GoTo(int index) {
  if (m_zip == nullptr || index < 0 || index >= m_count) return false;
  unzFile zip = static_cast<unzFile>(m_zip);
  if (unzGoToFirstFile(zip) != UNZ_OK) return false;
  for (int i = 0; i < index; ++i) {
    if (unzGoToNextFile(zip) != UNZ_OK) return false;
  }
  return true;
}

std::wstring CZipReader::Name(int index) {
  if (!GoTo(index)) return std::wstring();
  char name[1024] = {0};
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(m_zip), &info, name, sizeof(name) - 1, nullptr, 0,
                              nullptr, 0) != UNZ_OK) {
    return std::wstring();
  }
  return Utf8ToWide(std::string(name));
}

bool CZipReader::IsSafeEntryName(const std::wstring& name) {
  if (name.empty()) return false;
  if (name[0] == L'/' || name[0] == L'\\') return false;
  if (name.size() >= 2 && name[1] == L':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"/\\", start);
    std::wstring part = name.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part == L"..") return false;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return true;
}

bool CZipReader::Extract(int index, const std::wstring& dest) {
  if (!GoTo(index)) return false;
  unzFile zip = static_cast<unzFile>(m_zip);
  std::wstring target = dest;
  for (wchar_t& c : target) {
    if (c == L'/') c = L'\\';
  }
  if (!target.empty() && target.back() == L'\\') {
    SHCreateDirectoryExW(nullptr, target.c_str(), nullptr);
    return true;
  }
  size_t slash = target.rfind(L'\\');
  if (slash != std::wstring::npos) SHCreateDirectoryExW(nullptr, target.substr(0, slash).c_str(), nullptr);
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return false;
  std::string content;
  bool ok = true;
  if (info.flag & 1) {
    // Encrypted: read the raw item and decrypt it with the configured password.
    if (m_password.empty()) return false;
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) return false;
    std::string raw;
    std::vector<char> buffer(64 * 1024);
    int read = 0;
    while ((read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      raw.append(buffer.data(), static_cast<size_t>(read));
    }
    unzCloseCurrentFile(zip);
    if (read < 0 || !DecryptItem(raw, info, m_password, content)) return false;
  } else {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    std::vector<char> buffer(64 * 1024);
    int read = 0;
    while ((read = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
      content.append(buffer.data(), static_cast<size_t>(read));
    }
    if (read < 0) ok = false;
    if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;  // CRC mismatch
    if (!ok) return false;
  }
  FILE* out = _wfopen(target.c_str(), L"wb");
  if (out == nullptr) return false;
  ok = fwrite(content.data(), 1, content.size(), out) == content.size();
  if (fclose(out) != 0) ok = false;
  if (!ok) DeleteFileW(target.c_str());
  return ok;
}

bool CZipReader::ExtractBelow(int index, const std::wstring& folder) {
  std::wstring name = Name(index);
  if (!IsSafeEntryName(name)) {
    KLOG_WARN(L"log\\Engine.log") << L"zip entry refused, it would leave the target folder: " << name;
    return false;
  }
  return Extract(index, folder + name);
}
