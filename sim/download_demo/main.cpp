// Demo: the client's download task against the stand-in service on loopback HTTPS (progress
// lines, a pause and a resume, the file's SHA-256 against the served one), then the web-page
// archive unpacked below the simulated ProgramData and served by Haldrum.exe.
//   download_demo <bin folder with Haldrum.exe>
#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "datacenter/cdatacenter.h"
#include "datacenter/clogichelper.h"
#include "datacenter/systemhelper.h"
#include "datacenter/zipwriter.h"
#include "file_server.h"
#include "service_sim.h"
#include "support/cdowntask.h"
#include "support/httptransfer.h"

namespace {

std::string Sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: download_demo <bin folder>\n");
    return 2;
  }
  const std::string bin = argv[1];
  char tmpl[] = "/tmp/kestrun_dldemo_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  setenv("KESTRUN_PLATFORM_ROOT", root.c_str(), 1);
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  const std::string app = root + "/C/Program Files (x86)/Kestrun";
  std::filesystem::create_directories(app + "/log");
  std::filesystem::create_directories(app + "/datacenter");

  simsvc::ServiceSim sim;
  if (!sim.Start(root)) return 1;
  simsvc::FileServer files(sim.Ca());
  TransferSettings settings;
  settings.caFile = sim.CaFile();
  settings.connectTo = sim.ConnectTo({{simsvc::FileServer::kHost, files.Port()}});
  SetTransferSettings(settings);
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_userMgr.m_token = "demo-token";
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_apiHostSelection.m_lock);
    dc->m_apiHostSelection.m_currentHost = L"https://api.kestrun.com/";
  }

  // 1. A 48 MiB game download, slowed to 24 MiB/s so that the progress can be seen.
  std::string bytes(48u << 20, '\0');
  std::mt19937_64 gen(7);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  files.SetFile("/files/game_1024.zip", bytes);
  simsvc::FileServer::Faults slow;
  slow.bytesPerSecond = 24u << 20;
  files.SetFaults(slow);
  CDownTaskMgr mgr;
  auto task = std::make_shared<CDownTask>(1024, L"演示游戏");
  std::wstring path;
  int code = 0;
  if (!task->Start("D:\\Games", 1, 1, 1024, 3, 0, L"演示游戏", path, code)) {
    std::printf("download start failed: %d\n", code);
    return 1;
  }
  std::printf("download: address from sim_service, size %zu bytes, file %ls\n", bytes.size(), path.c_str());
  std::atomic<unsigned> last{0};
  task->SetCallback([&last](unsigned status, std::string message, uint64_t total, int game) {
    std::printf("  state %u (game %d, %llu bytes)%s%s\n", status, game, static_cast<unsigned long long>(total),
                message.empty() ? "" : ": ", message.c_str());
    last = status;
  });
  task->Resume();
  mgr.AddTask(task);
  bool paused = false;
  int shown = -1;
  while (last.load() < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t total = 0, down = 0;
    task->GetProgress(total, down);
    int percent = total ? static_cast<int>(down * 100 / total) : 0;
    if (percent / 10 != shown) {
      shown = percent / 10;
      std::printf("  progress %3d%%  %llu / %llu\n", percent, static_cast<unsigned long long>(down),
                  static_cast<unsigned long long>(total));
    }
    if (!paused && percent >= 40) {
      paused = true;
      task->Pause();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      task->GetProgress(total, down);
      std::printf("  paused at %llu bytes; resuming with Range and If-Range\n", static_cast<unsigned long long>(down));
      task->Resume();
    }
  }
  for (const auto& g : files.Gets()) {
    std::printf("  served %s %d from byte %lld, %lld bytes\n", g.ranged ? "range" : "whole", g.status,
                static_cast<long long>(g.first), static_cast<long long>(g.sent));
  }
  std::string got = ReadFile(win32::MapPathA(task->GetPath()));
  std::printf("  SHA-256 of the file %s the served one\n", Sha256(got) == Sha256(bytes) ? "equals" : "DIFFERS FROM");
  mgr.StopAll();

  // 2. The web-page archive beside the client, unpacked, and Haldrum serving it.
  std::filesystem::copy_file(bin + "/Haldrum.exe", app + "/Haldrum.exe");
  {
    CZipWriter zip;
    zip.Create(L"C:\\Program Files (x86)\\Kestrun\\kestrun_website.zip");
    zip.AddBytes(L"index.html", "<html><body>Kestrun local pages</body></html>");
    zip.AddBytes(L"login/index.html", "<html>login</html>");
    zip.Close();
  }
  CLogicHelper::UpdateLocalWebsite();
  std::printf("pages: unpacked into C:\\ProgramData\\Kestrun_Person\\cef_temp: %s\n",
              DirectoryExists(L"C:\\ProgramData\\Kestrun_Person\\cef_temp") ? "yes" : "no");
  CLogicHelper::SetLocalWebServerAddress(L"127.0.0.1:0");
  CLogicHelper::StartLocalWebServer();
  std::string record;
  for (int i = 0; i < 400 && record.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    record = ReadFile(root + "/sim/haldrum.log");
  }
  std::string port;
  {
    std::stringstream ss(record);
    std::string field;
    for (int i = 0; i < 3 && std::getline(ss, field, '|'); ++i) port = field;
  }
  std::printf("pages: Haldrum.exe pid %u started as \"%s\"\n", CLogicHelper::LocalWebServerPid(),
              record.substr(0, record.find('\n')).c_str());
  std::string body;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + port + "/index.html";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::printf("pages: GET %s -> %s\n", url.c_str(), rc == CURLE_OK ? body.c_str() : curl_easy_strerror(rc));
  KillProcessesByName(L"Haldrum.exe");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("pages: Haldrum.exe ended by name: %s\n",
              win32::ProcessAlive(CLogicHelper::LocalWebServerPid()) ? "no" : "yes");
  sim.Stop();
  std::filesystem::remove_all(root);
  return 0;
}
