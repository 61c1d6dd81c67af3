#include "datacenter/zipwriter.h"

#include <windows.h>
#include <win32/codepage.h>
#include <win32/crtfile.h>
#include <win32/paths.h>

#include <minizip/zip.h>
#include <sys/stat.h>

#include <ctime>

CZipWriter::~CZipWriter() {
  if (m_zip) zipClose(static_cast<zipFile>(m_zip), nullptr);
}

bool CZipWriter::Create(const std::wstring& path) {
  if (m_zip) Close();
  m_failed = false;
  std::string linuxPath = win32::MapPath(path);
  m_zip = zipOpen64(linuxPath.c_str(), APPEND_STATUS_CREATE);
  return m_zip != nullptr;
}

bool CZipWriter::AddFile(const std::wstring& entryName, const std::wstring& sourcePath) {
  if (!m_zip) return false;
  std::string linuxPath = win32::MapPath(sourcePath);
  std::string bytes;
  FILE* f = fopen(linuxPath.c_str(), "rb");
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) {
    if (f) fclose(f);
    m_failed = true;
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) {
    m_failed = true;
    return false;
  }
  return AddEntry(entryName, bytes, static_cast<long long>(st.st_mtime));
}

bool CZipWriter::AddBytes(const std::wstring& entryName, const std::string& bytes) {
  return AddEntry(entryName, bytes, static_cast<long long>(_time64(nullptr)));
}

bool CZipWriter::AddEntry(const std::wstring& entryName, const std::string& bytes, long long mtime) {
  if (!m_zip) return false;
  zip_fileinfo info = {};
  // The format keeps local wall time: the machine's zone (no moment before 1970).
  const int64_t t = mtime > 0 ? mtime : 0;
  struct tm local;
  _localtime64_s(&local, &t);
  info.tmz_date.tm_sec = local.tm_sec;
  info.tmz_date.tm_min = local.tm_min;
  info.tmz_date.tm_hour = local.tm_hour;
  info.tmz_date.tm_mday = local.tm_mday;
  info.tmz_date.tm_mon = local.tm_mon;
  info.tmz_date.tm_year = local.tm_year + 1900;
  std::string name = win32::WideToUtf8(entryName);
  zipFile zip = static_cast<zipFile>(m_zip);
  // Bit 11 of the flags marks the name as UTF-8.
  int rc = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                   0, 1 << 11, bytes.size() >= 0xffffffffu ? 1 : 0);
  if (rc != ZIP_OK) {
    m_failed = true;
    return false;
  }
  size_t off = 0;
  while (rc == ZIP_OK && off < bytes.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - off, 1u << 20));
    rc = zipWriteInFileInZip(zip, bytes.data() + off, chunk);
    off += chunk;
  }
  int closeRc = zipCloseFileInZip(zip);
  if (rc != ZIP_OK || closeRc != ZIP_OK) {
    m_failed = true;
    return false;
  }
  return true;
}

bool CZipWriter::Close() {
  if (!m_zip) return false;
  int rc = zipClose(static_cast<zipFile>(m_zip), nullptr);
  m_zip = nullptr;
  return rc == ZIP_OK && !m_failed;
}
