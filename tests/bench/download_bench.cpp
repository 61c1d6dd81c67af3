// Download benchmark: one 256 MiB download over loopback HTTPS from the stand-in download host,
// by our transfer worker and by Debian's curl program fetching the same URL (throughput, time
// to first byte), the cost of a pause and resume, and Md5OfFile of a 20 MiB archive (the
// start-up check of the web-page archive). Prints figures; never fails on them.
//   scripts/build build/release "" download_bench && build/release/bin/download_bench [MiB] [rounds]
// Each round runs our worker, curl writing to /dev/null and curl writing a file (the same work
// as ours), back to back; the medians are printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "base/machine_id.h"
#include "datacenter/cdatacenter.h"
#include "file_server.h"
#include "service_sim.h"
#include "support/cdowntask.h"
#include "support/httptransfer.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string RandomBytes(size_t size) {
  std::mt19937_64 gen(42);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

struct Run {
  double seconds = 0;
  double firstByte = 0;
  double selfCpu = 0;   // CPU seconds of this process meanwhile (our client and the server)
  double childCpu = 0;  // CPU seconds of the curl program
};

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One download by our worker; pauseAt > 0 pauses there and resumes at once.
Run OurDownload(CDownTaskMgr& mgr, int gameId, uint64_t size, uint64_t pauseAt, double* resumeFirstByte) {
  auto task = std::make_shared<CDownTask>(gameId, L"bench");
  std::wstring path;
  int code = 0;
  if (!task->Start("D:\\Bench", 1, 1, gameId, 1, 0, L"bench", path, code)) {
    std::fprintf(stderr, "start failed: %d\n", code);
    std::exit(1);
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  task->SetCallback([&](unsigned status, std::string, uint64_t, int) {
    if (status >= 4) {
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    }
  });
  Run run;
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  task->Resume();
  mgr.AddTask(task);
  uint64_t total = 0, down = 0;
  bool paused = false;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(m);
      if (cv.wait_for(lock, std::chrono::microseconds(200), [&] { return done; })) break;
    }
    task->GetProgress(total, down);
    if (run.firstByte == 0 && down > 0) run.firstByte = Seconds(Clock::now() - start);
    if (pauseAt && !paused && down >= pauseAt) {
      paused = true;
      task->Pause();
      uint64_t last = down;
      for (int i = 0; i < 50; ++i) {  // let the worker drop the task
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        task->GetProgress(total, down);
        if (down == last) break;
        last = down;
      }
      auto resumed = Clock::now();
      task->Resume();
      uint64_t before = down;
      while (down == before) {
        task->GetProgress(total, down);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      *resumeFirstByte = Seconds(Clock::now() - resumed);
    }
  }
  run.seconds = Seconds(Clock::now() - start);
  run.selfCpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  if (task->GetStatus() != 4) {
    std::fprintf(stderr, "download ended in state %u\n", task->GetStatus());
    std::exit(1);
  }
  mgr.RemoveTask(task, true);
  return run;
}

// Debian's curl program fetching url into output ("/dev/null" or a file).
Run CurlDownload(const simsvc::ServiceSim& sim, int port, const std::string& url, const std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const double self0 = CpuSeconds(RUSAGE_SELF), child0 = CpuSeconds(RUSAGE_CHILDREN);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/usr/bin/curl", "curl", "-s", "-o", output.c_str(), "--cacert", sim.CaFile().c_str(), "--connect-to",
          (std::string(simsvc::FileServer::kHost) + ":443:127.0.0.1:" + std::to_string(port)).c_str(), "-w",
          "%{time_starttransfer} %{time_total}", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char out[256] = {0};
  ssize_t n = read(fds[0], out, sizeof out - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run run;
  run.selfCpu = CpuSeconds(RUSAGE_SELF) - self0;
  run.childCpu = CpuSeconds(RUSAGE_CHILDREN) - child0;
  if (n > 0) std::sscanf(out, "%lf %lf", &run.firstByte, &run.seconds);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const uint64_t size = mib << 20;
  char tmpl[] = "/tmp/kestrun_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  win32::SetMachineRoot(root);
  win32::SetModulePathForTest(L"C:\\Program Files (x86)\\Kestrun\\Kestrun.exe");
  std::filesystem::create_directories(root + "/C/Program Files (x86)/Kestrun/log");

  simsvc::ServiceSim sim;
  if (!sim.Start(root)) return 1;
  simsvc::FileServer files(sim.Ca());
  TransferSettings settings;
  settings.caFile = sim.CaFile();
  settings.connectTo = sim.ConnectTo({{simsvc::FileServer::kHost, files.Port()}});
  SetTransferSettings(settings);
  CDataCenter* dc = CDataCenter::GetInstance();
  dc->m_userMgr.m_token = "bench";
  {
    std::lock_guard<std::recursive_mutex> lock(dc->m_apiHostSelection.m_lock);
    dc->m_apiHostSelection.m_currentHost = L"https://api.kestrun.com/";
  }
  const std::string bytes = RandomBytes(size);
  files.SetFile("/files/game_1.zip", bytes);
  files.SetFile("/files/game_2.zip", bytes);
  files.SetFile("/files/game_3.zip", bytes);
  CDownTaskMgr mgr;
  mgr.SetTaskListPath(root + "/downtask.json");

  std::printf("download of %llu MiB over loopback HTTPS, %d rounds back to back\n", static_cast<unsigned long long>(mib),
              rounds);
  // A first download warms the page cache and the TLS libraries, so that neither side pays for it.
  OurDownload(mgr, 3, size, 0, nullptr);
  auto rate = [size](double s) { return s > 0 ? static_cast<double>(size) / (1 << 20) / s : 0.0; };
  const std::string url = simsvc::FileServer::Url("/files/game_1.zip");
  const std::string curlFile = root + "/curl_download.bin";
  std::vector<double> ours, toNull, toFile, firstOurs, firstCurl, cpuOurs, cpuNull, cpuFile;
  for (int round = 0; round < rounds; ++round) {
    Run a = OurDownload(mgr, 1, size, 0, nullptr);
    Run b = CurlDownload(sim, files.Port(), url, "/dev/null");
    Run c = CurlDownload(sim, files.Port(), url, curlFile);
    std::filesystem::remove(curlFile);
    std::printf("  round %d: worker %7.1f MiB/s, curl to /dev/null %7.1f MiB/s, curl to a file %7.1f MiB/s\n", round + 1,
                rate(a.seconds), rate(b.seconds), rate(c.seconds));
    ours.push_back(rate(a.seconds));
    toNull.push_back(rate(b.seconds));
    toFile.push_back(rate(c.seconds));
    firstOurs.push_back(a.firstByte * 1000);
    firstCurl.push_back(b.firstByte * 1000);
    // Client CPU per download: curl's own; ours is this process's less what the server spent
    // serving curl's copy of the same bytes (measured during curl's run).
    cpuOurs.push_back(a.selfCpu - c.selfCpu);
    cpuNull.push_back(b.childCpu);
    cpuFile.push_back(c.childCpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("  median worker          : %8.1f MiB/s  first byte %.1f ms\n", median(ours), median(firstOurs));
  std::printf("  median curl (/dev/null): %8.1f MiB/s  first byte %.1f ms\n", median(toNull), median(firstCurl));
  std::printf("  median curl (file)     : %8.1f MiB/s\n", median(toFile));
  std::printf("  worker / curl throughput: %.0f%% of curl to /dev/null, %.0f%% of curl to a file\n",
              median(toNull) > 0 ? 100.0 * median(ours) / median(toNull) : 0.0,
              median(toFile) > 0 ? 100.0 * median(ours) / median(toFile) : 0.0);
  std::printf("  median client CPU per download: worker %.3f s, curl to /dev/null %.3f s, curl to a file %.3f s\n",
              median(cpuOurs), median(cpuNull), median(cpuFile));
  Run single = OurDownload(mgr, 1, size, 0, nullptr);
  double resumeFirst = 0;
  Run paused = OurDownload(mgr, 2, size, size / 2, &resumeFirst);
  std::printf("  with a pause at half: %.3f s (%.3f s more than one without), first byte after resume %.1f ms\n",
              paused.seconds, paused.seconds - single.seconds, resumeFirst * 1000);
  mgr.StopAll();

  // Md5OfFile of a 20 MiB archive, as the start-up check reads it.
  const std::string archive = root + "/C/Program Files (x86)/Kestrun/kestrun_website.zip";
  {
    FILE* f = std::fopen(archive.c_str(), "wb");
    std::fwrite(bytes.data(), 1, std::min<uint64_t>(size, 20u << 20), f);
    std::fclose(f);
  }
  auto t0 = Clock::now();
  std::string md5 = Md5OfFile(L"C:\\Program Files (x86)\\Kestrun\\kestrun_website.zip");
  double md5s = Seconds(Clock::now() - t0);
  std::printf("Md5OfFile of 20 MiB: %.1f ms (%.0f MiB/s) %s\n", md5s * 1000, 20 / md5s, md5.c_str());
  sim.Stop();
  std::filesystem::remove_all(root);
  return 0;
}
