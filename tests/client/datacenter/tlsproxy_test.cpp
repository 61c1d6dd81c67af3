// Local TLS proxy deployment with real zip archives made here: unpack, marker states, the
// certificate tool started in its own folder, entries that would leave the target folder, and
// the password-protected configuration archive.
#include <minizip/zip.h>
#include <zlib.h>

#include <thread>

#include "datacenter/zipreader.h"
#include "dc_fixture.h"

namespace dctest {
namespace {

struct Entry {
  std::string name;
  std::string data;
};

// The zip format's traditional encryption, written here from the format description so the
// archives do not depend on the reader under test.
struct CryptKeys {
  uint32_t k[3] = {0x12345678u, 0x23456789u, 0x34567890u};
  static uint32_t Crc(uint32_t crc, unsigned char b) { return get_crc_table()[(crc ^ b) & 0xff] ^ (crc >> 8); }
  void Update(unsigned char c) {
    k[0] = Crc(k[0], c);
    k[1] = (k[1] + (k[0] & 0xff)) * 134775813u + 1;
    k[2] = Crc(k[2], static_cast<unsigned char>(k[1] >> 24));
  }
  unsigned char Encrypt(unsigned char plain) {
    uint32_t t = (k[2] | 2) & 0xffff;
    unsigned char stream = static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xff);
    Update(plain);
    return plain ^ stream;
  }
};

std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void MakeZip(const std::string& path, const std::vector<Entry>& entries, const char* password = nullptr) {
  fs::create_directories(fs::path(path).parent_path());
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const Entry& entry : entries) {
    zip_fileinfo info{};
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()));
    if (password == nullptr) {
      ASSERT_EQ(zipOpenNewFileInZip3_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6,
                                        0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0),
                ZIP_OK);
      if (!entry.data.empty()) {
        ASSERT_EQ(zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())), ZIP_OK);
      }
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
      continue;
    }
    // Encrypted item: 12-byte header (its last byte the CRC's high byte), then the
    // compressed data, all through the cipher; written raw with the encryption flag.
    CryptKeys keys;
    for (const char* p = password; *p; ++p) keys.Update(static_cast<unsigned char>(*p));
    std::string plain = "\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb";
    plain += static_cast<char>((crc >> 24) & 0xff);
    plain += RawDeflate(entry.data);
    std::string cipher;
    for (char c : plain) cipher += static_cast<char>(keys.Encrypt(static_cast<unsigned char>(c)));
    ASSERT_EQ(zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6,
                                      /*raw=*/1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      /*versionMadeBy=*/0, /*flagBase=*/1, /*zip64=*/0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, cipher.data(), static_cast<unsigned>(cipher.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZipRaw64(zip, entry.data.size(), crc), ZIP_OK);
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

class TlsProxyTest : public DataCenterTest {
 protected:
  void SetUp() override {
    DataCenterTest::SetUp();
    if (childRan_ || HasFatalFailure()) return;
    dc_->m_userSession.GetDataRoot();
    engineData_ = root_ + "/C/ProgramData/Kestrun_Person";
    ostrel_ = ReadBytes(std::string(KESTRUN_TEST_BIN_DIR) + "/Ostrel.exe");
    ASSERT_FALSE(ostrel_.empty());
  }

  void MakeProxyArchive(const std::string& sorwick = "sorwick v1") {
    MakeZip(programDir_ + "/sslproxy.zip", {{"proxy/", ""},
                                            {"proxy/Sorwick.exe", sorwick},
                                            {"proxy/conf/readme.txt", "conf"},
                                            {"../../evil", "evil"},
                                            {"/abs_evil", "evil"},
                                            {"C:/drive_evil", "evil"},
                                            {"proxy/../../../escape", "evil"},
                                            {"cert/Ostrel.exe", ostrel_}});
  }

  // Starts of the certificate tool so far: waits until at least `atLeast` are recorded.
  std::vector<std::string> ToolStarts(size_t atLeast) {
    std::string path = engineData_ + "/sslproxy/cert/ostrel_started.txt";
    std::vector<std::string> lines;
    for (int i = 0; i < 10000; ++i) {
      lines.clear();
      std::istringstream in(ReadBytes(path));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lines;
  }

  std::string engineData_;
  std::string ostrel_;
};

TEST_F(TlsProxyTest, FirstLoadUnpacksRunsTheToolInItsFolderAndPlacesTheConfiguration) {
  MakeProxyArchive();
  MakeZip(programDir_ + "/nginx.zip", {{"nginx.conf", "worker_processes 1;\n"}}, "!tgxujs_3550");
  std::string deliveredBytes = ReadBytes(programDir_ + "/nginx.zip");
  char cwdBefore[4096];
  ASSERT_NE(getcwd(cwdBefore, sizeof(cwdBefore)), nullptr);

  ASSERT_EQ(LoadEngine(), 0);  // loading deploys before the engine is initialised

  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/Sorwick.exe"), "sorwick v1");
  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/conf/readme.txt"), "conf");
  EXPECT_EQ(ReadBytes(DataFile("0406.txt")), "ngix core updated!");
  EXPECT_EQ(bridge_->GetEngineDataFolder(), L"C:\\ProgramData\\Kestrun_Person\\");
  // No entry left the target folder.
  EXPECT_FALSE(fs::exists(root_ + "/C/ProgramData/evil"));
  EXPECT_FALSE(fs::exists("/abs_evil"));
  EXPECT_FALSE(fs::exists(root_ + "/C/drive_evil"));
  EXPECT_FALSE(fs::exists(root_ + "/C/ProgramData/escape"));
  std::string log = LogText("log/Engine.log");
  EXPECT_NE(log.find("../../evil"), std::string::npos);
  EXPECT_NE(log.find("[WARN]"), std::string::npos);

  // The tool ran once, in its own folder; our current folder did not change.
  std::vector<std::string> starts = ToolStarts(1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(fs::path(starts[0]), fs::canonical(engineData_ + "/sslproxy/cert"));
  char cwdAfter[4096];
  ASSERT_NE(getcwd(cwdAfter, sizeof(cwdAfter)), nullptr);
  EXPECT_STREQ(cwdAfter, cwdBefore);

  // The configuration archive moved into place, still packed; nothing left behind.
  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/conf/nginx.zip"), deliveredBytes);
  EXPECT_FALSE(fs::exists(programDir_ + "/nginx.zip"));
  EXPECT_FALSE(fs::exists(programDir_ + "/nginx.conf"));
  for (const auto& entry : fs::directory_iterator(root_ + "/C/Windows/Temp")) {
    EXPECT_EQ(entry.path().filename().string().find("kestrun_conf_"), std::string::npos) << entry.path();
  }
  // The engine got its data folder as "appdata".
  AddGame(7, L"seven");
  RunOn(THREAD_ENGIN, [this] { bridge_->SendGameInfo(7); });
  EXPECT_NE(Calls().find("\"appdata\":\"C:/ProgramData/Kestrun_Person/\""), std::string::npos);
}

TEST_F(TlsProxyTest, MarkerStatesDecideWhetherToUnpackAgain) {
  MakeProxyArchive("sorwick v1");
  bridge_->DeployTlsProxy();
  ASSERT_EQ(ToolStarts(1).size(), 1u);

  // Marker and proxy program in place: nothing unpacked, the tool not run again.
  MakeProxyArchive("sorwick v2");
  bridge_->DeployTlsProxy();
  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/Sorwick.exe"), "sorwick v1");

  // Marker present, proxy program deleted: unpacked again, the tool run again.
  fs::remove(engineData_ + "/sslproxy/proxy/Sorwick.exe");
  bridge_->DeployTlsProxy();
  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/Sorwick.exe"), "sorwick v2");
  ASSERT_EQ(ToolStarts(2).size(), 2u);

  // An empty marker counts as missing.
  MakeProxyArchive("sorwick v3");
  WriteBytes(DataFile("0406.txt"), "");
  bridge_->DeployTlsProxy();
  EXPECT_EQ(ReadBytes(engineData_ + "/sslproxy/proxy/Sorwick.exe"), "sorwick v3");
  EXPECT_EQ(ReadBytes(DataFile("0406.txt")), "ngix core updated!");
  EXPECT_EQ(ToolStarts(3).size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ToolStarts(3).size(), 3u);  // exactly three starts, no more
}

TEST_F(TlsProxyTest, MissingProxyArchiveWritesNoMarker) {
  bridge_->DeployTlsProxy();
  EXPECT_FALSE(fs::exists(DataFile("0406.txt")));
  EXPECT_FALSE(fs::exists(engineData_ + "/sslproxy"));
  EXPECT_TRUE(fs::is_directory(engineData_));
}

TEST_F(TlsProxyTest, ConfigurationArchivePasswordIsASetting) {
  MakeProxyArchive();
  bridge_->DeployTlsProxy();
  const std::string placed = engineData_ + "/sslproxy/proxy/conf/nginx.zip";

  // Another password than the configured one: nothing is copied and the delivered archive
  // stays where it is, since its copy was not verified.
  MakeZip(programDir_ + "/nginx.zip", {{"nginx.conf", "other"}}, "wrong password");
  bridge_->DeployProxyConfig();
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_TRUE(fs::exists(programDir_ + "/nginx.zip"));
  EXPECT_FALSE(fs::exists(programDir_ + "/nginx.conf"));
  EXPECT_NE(LogText("log/Engine.log").find("nginx.zip"), std::string::npos);

  // The setting changed to that password: the archive is accepted.
  bridge_->m_proxyConfigPassword = "wrong password";
  std::string delivered = ReadBytes(programDir_ + "/nginx.zip");
  bridge_->DeployProxyConfig();
  EXPECT_EQ(ReadBytes(placed), delivered);
  EXPECT_FALSE(fs::exists(programDir_ + "/nginx.zip"));

  // Without a delivered archive nothing happens.
  bridge_->DeployProxyConfig();
  EXPECT_EQ(ReadBytes(placed), delivered);
}

TEST(ZipEntryNames, OnlyNamesInsideTheTargetFolderAreSafe) {
  struct Row {
    std::wstring name;
    bool safe;
  };
  for (const Row& row : {Row{L"proxy/Sorwick.exe", true}, Row{L"a/b/c.txt", true}, Row{L"dir/", true},
                         Row{L"a..b/c", true}, Row{L"../evil", false}, Row{L"a/../../evil", false},
                         Row{L"a\\..\\evil", false}, Row{L"/etc/passwd", false}, Row{L"\\evil", false},
                         Row{L"C:/evil", false}, Row{L"c:evil", false}, Row{L"..", false}, Row{L"", false}}) {
    EXPECT_EQ(CZipReader::IsSafeEntryName(row.name), row.safe) << std::string(row.name.begin(), row.name.end());
  }
}

}  // namespace
}  // namespace dctest
