#include "service_sim.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "sim_codec.h"
#include "web_routes.h"

namespace simsvc {

void InstallBuiltinRoutes(ServiceSim& sim);  // service_routes.cpp
void InstallToolsRoutes(ServiceSim& sim);    // tools_routes.cpp

Answer Answer::Json(std::string json) {
  Answer a;
  a.body = std::move(json);
  return a;
}
Answer Answer::Coded(std::string json) {
  Answer a;
  a.body = std::move(json);
  a.coded = true;
  a.contentType = "text/plain";
  return a;
}
Answer Answer::Bytes(std::string bytes, std::string contentType) {
  Answer a;
  a.body = std::move(bytes);
  a.contentType = std::move(contentType);
  return a;
}
Answer Answer::Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = body.empty() && status >= 400 ? HtmlErrorPage(status) : std::move(body);
  a.contentType = "text/html";
  return a;
}
Answer Answer::Empty() { return Answer(); }
Answer Answer::Redirect(std::string location, int status) {
  Answer a;
  a.kind = Kind::kRedirect;
  a.status = status;
  a.location = std::move(location);
  return a;
}
Answer Answer::BlackHole() {
  Answer a;
  a.kind = Kind::kBlackHole;
  return a;
}
Answer Answer::Truncated(std::string body) {
  Answer a;
  a.kind = Kind::kTruncated;
  a.body = std::move(body);
  return a;
}

Answer Answer::Drip(std::string body, int bytesPerSecond) {
  Answer a;
  a.kind = Kind::kDrip;
  a.body = std::move(body);
  a.bytesPerSecond = bytesPerSecond > 0 ? bytesPerSecond : 1;
  return a;
}
Answer Answer::Generated(int64_t length, std::string contentType) {
  Answer a;
  a.kind = Kind::kGenerated;
  a.length = length;
  a.contentType = std::move(contentType);
  return a;
}

int FindClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct ServiceSim::Listener {
  std::string host;  // empty: the plain-HTTP listener
  std::unique_ptr<KeyAndCert> identity;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;
};

ServiceSim::ServiceSim() : ServiceSim(Options()) {}

ServiceSim::ServiceSim(Options options) : options_(std::move(options)), state_(DefaultState()) {
  if (options_.hosts.empty()) options_.hosts = DefaultHosts();
  if (options_.builtinRoutes) {
    InstallBuiltinRoutes(*this);
    InstallToolsRoutes(*this);
    web_ = InstallWebRoutes(*this);
  }
}

ServiceSim::~ServiceSim() { Stop(); }

std::vector<std::string> ServiceSim::DefaultHosts() {
  return {"api.kestrun.com",    "api2.kestrun.com",    "api3.kestrun.com", "geoip.kestrun.com",
          "update.kestrun.com", "res.kestrun.com",     "dev-api.kestrun.com", "www.kestrun.com"};
}

bool ServiceSim::Start(const std::string& folder) {
  ca_ = std::make_unique<TestCa>();
  folder_ = folder;
  if (folder_.empty()) {
    char pattern[] = "/tmp/kestrun_service_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    folder_ = pattern;
    ownFolder_ = true;
  }
  caFile_ = folder_ + "/service-ca.pem";
  if (!ca_->WritePem(caFile_)) return false;
  closedPort_ = FindClosedPort();
  std::vector<std::string> hosts = options_.hosts;
  hosts.push_back(std::string());  // the plain-HTTP listener
  for (const std::string& host : hosts) {
    auto listener = std::make_unique<Listener>();
    listener->host = host;
    if (host.empty()) {
      listener->server = std::make_unique<httplib::Server>();
    } else {
      auto kind = options_.certs.count(host) ? options_.certs.at(host) : CertKind::kGood;
      listener->identity = ca_->Issue(host, kind);
      listener->server = std::make_unique<httplib::SSLServer>(listener->identity->cert, listener->identity->key);
    }
    Listener* raw = listener.get();
    auto handler = [this, raw](const httplib::Request& req, httplib::Response& res) { Serve(*raw, &req, &res); };
    listener->server->Get(".*", handler);
    listener->server->Post(".*", handler);
    listener->server->Options(".*", handler);  // CORS preflight of the pages on the local page server
    listener->server->set_keep_alive_max_count(1);
    listener->port = listener->server->bind_to_any_port("127.0.0.1");
    if (listener->port <= 0) return false;
    listener->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    listeners_.push_back(std::move(listener));
    // httplib's stop() does nothing until the server's loop runs, and the loop would then run
    // for ever: Stop() could come before a busy machine ran the thread. Start returns once it
    // runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!raw->server->is_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

void ServiceSim::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  holdChanged_.notify_all();
  for (auto& listener : listeners_) {
    listener->server->stop();
    if (listener->thread.joinable()) listener->thread.join();
  }
  listeners_.clear();
  if (ownFolder_) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    ownFolder_ = false;
  }
}

int ServiceSim::Port(const std::string& host) const {
  for (const auto& listener : listeners_) {
    if (listener->host == host) return listener->port;
  }
  return 0;
}

int ServiceSim::HttpPort() const { return Port(std::string()); }

std::vector<std::string> ServiceSim::ConnectTo(const std::map<std::string, int>& overrides) const {
  std::vector<std::string> list;
  for (const auto& o : overrides) list.push_back(o.first + ":443:127.0.0.1:" + std::to_string(o.second));
  for (const auto& listener : listeners_) {
    if (listener->host.empty()) continue;
    list.push_back(listener->host + ":443:127.0.0.1:" + std::to_string(listener->port));
    list.push_back(listener->host + ":80:127.0.0.1:" + std::to_string(HttpPort()));
  }
  list.push_back("::127.0.0.1:" + std::to_string(closedPort_));
  return list;
}

void ServiceSim::Route(const std::string& method, const std::string& path, Handler handler, bool coded) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[method + " " + path] = RouteEntry{std::move(handler), coded};
}

void ServiceSim::Script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[method + " " + path].push_back(std::move(answer));
}

void ServiceSim::ClearScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

void ServiceSim::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releaseCount_;
  }
  released_.notify_all();
}

void ServiceSim::Hold(const std::string& method, const std::string& path, int releaseAfterMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  HeldRoute& hold = holds_[method + " " + path];
  hold.holding = true;
  hold.releaseAfterMs = releaseAfterMs;
}

void ServiceSim::ReleaseHeld(const std::string& method, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HeldRoute& hold = holds_[method + " " + path];
    hold.holding = false;
    ++hold.generation;
  }
  holdChanged_.notify_all();
}

int ServiceSim::Held(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = holds_.find(method + " " + path);
  return it == holds_.end() ? 0 : it->second.waiting;
}

bool ServiceSim::WaitHeld(const std::string& method, const std::string& path, int count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return holdChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = holds_.find(method + " " + path);
    return it != holds_.end() && it->second.waiting >= count;
  });
}

void ServiceSim::WaitWhileHeld(const std::string& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = holds_.find(key);
  if (it == holds_.end() || !it->second.holding || stopping_) return;
  HeldRoute& hold = it->second;  // map nodes stay put
  uint64_t generation = hold.generation;
  ++hold.waiting;
  holdChanged_.notify_all();
  auto released = [&] { return stopping_.load() || hold.generation != generation; };
  if (hold.releaseAfterMs >= 0) {
    holdChanged_.wait_for(lock, std::chrono::milliseconds(hold.releaseAfterMs), released);
  } else {
    holdChanged_.wait(lock, released);
  }
  --hold.waiting;
  holdChanged_.notify_all();
}

std::vector<Request> ServiceSim::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<Request> ServiceSim::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int ServiceSim::Count(const std::string& path) const { return static_cast<int>(Requests(path).size()); }

int ServiceSim::Count(const std::string& method, const std::string& path) const {
  int n = 0;
  for (const Request& r : Requests(path)) n += r.method == method ? 1 : 0;
  return n;
}

std::vector<std::string> ServiceSim::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

void ServiceSim::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  protocolErrors_.clear();
}

State ServiceSim::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void ServiceSim::Edit(const std::function<void(State&)>& edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  edit(state_);
}

void ServiceSim::Serve(Listener& listener, const void* httpRequest, void* httpResponse) {
  const httplib::Request& req = *static_cast<const httplib::Request*>(httpRequest);
  httplib::Response& res = *static_cast<httplib::Response*>(httpResponse);
  Request r;
  r.host = listener.host.empty() ? req.get_header_value("Host") : listener.host;
  r.method = req.method;
  size_t question = req.target.find('?');
  r.path = req.target.substr(0, question);
  if (question != std::string::npos) r.query = req.target.substr(question + 1);
  for (const auto& h : req.headers) {
    if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT") {
      continue;  // cpp-httplib's own entries, not sent by the peer
    }
    r.headers.emplace_back(h.first, h.second);
  }
  r.body = req.body;
  for (const auto& f : req.files) r.form.push_back(FormPart{f.second.name, f.second.filename, f.second.content_type, f.second.content});

  std::string key = r.method + " " + r.path;
  Answer answer;
  bool haveAnswer = false;
  RouteEntry route;
  bool haveRoute = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto s = scripts_.find(key);
    if (s != scripts_.end() && !s->second.empty()) {
      answer = s->second.front();
      s->second.erase(s->second.begin());
      haveAnswer = true;
    }
    auto it = routes_.find(key);
    if (it == routes_.end()) {
      // Prefix routes ("GET /pic/*"): the longest prefix that matches.
      size_t best = 0;
      for (auto p = routes_.begin(); p != routes_.end(); ++p) {
        const std::string& k = p->first;
        if (k.empty() || k.back() != '*') continue;
        std::string prefix = k.substr(0, k.size() - 1);
        if (key.compare(0, prefix.size(), prefix) == 0 && prefix.size() > best) {
          best = prefix.size();
          it = p;
        }
      }
    }
    if (it != routes_.end()) {
      route = it->second;
      haveRoute = true;
    }
  }
  bool decodeFailed = false;
  if (haveRoute && route.coded) {
    if (DecodeBody(r.body, r.json, options_.key)) {
      Json::CharReaderBuilder builder;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      if (!reader->parse(r.json.data(), r.json.data() + r.json.size(), &r.value, &errors)) r.value = Json::Value();
    } else {
      decodeFailed = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(r);
    if (decodeFailed) protocolErrors_.push_back(key + ": body does not decode");
  }
  WaitWhileHeld(key);
  if (decodeFailed) {
    answer = Answer::Status(400);
  } else if (!haveAnswer) {
    answer = haveRoute ? route.handler(r) : Answer::Status(404);
  }
  Send(answer, &res);
}

void ServiceSim::Send(const Answer& answer, void* httpResponse) {
  httplib::Response& res = *static_cast<httplib::Response*>(httpResponse);
  if (answer.delayMs > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [this] { return stopping_.load(); });
  }
  switch (answer.kind) {
    case Answer::Kind::kBlackHole: {
      std::unique_lock<std::mutex> lock(mutex_);
      uint64_t seen = releaseCount_;
      released_.wait(lock, [&] { return stopping_.load() || releaseCount_ != seen; });
      res.status = 503;
      return;
    }
    case Answer::Kind::kRedirect:
      res.status = answer.status;
      res.set_header("Location", answer.location);
      return;
    case Answer::Kind::kTruncated: {
      std::string body = answer.body;
      res.status = 200;
      res.set_content_provider(body.size() * 2 + 1, answer.contentType,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
                                 return offset == 0 && !body.empty();
                               });
      return;
    }
    case Answer::Kind::kDrip: {
      // Paced by the clock since the first byte, not by sleeps: a thread woken late on a busy
      // machine sends what is due so far, so the rate holds however late the wake-ups come.
      using Clock = std::chrono::steady_clock;
      std::string body = answer.body;
      const int64_t rate = answer.bytesPerSecond;
      auto start = std::make_shared<Clock::time_point>();
      auto at = [rate, start](size_t bytes) {
        return *start + std::chrono::microseconds(int64_t(bytes) * 1000000 / rate);
      };
      res.status = 200;
      res.set_content_provider(body.size(), answer.contentType,
                               [this, body, rate, start, at](size_t offset, size_t left, httplib::DataSink& sink) {
                                 const Clock::time_point now = Clock::now();
                                 if (offset == 0) *start = now;
                                 auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *start);
                                 const size_t due = static_cast<size_t>(elapsed.count() * rate / 1000000) + 1;
                                 const size_t n = std::min(left, due > offset ? due - offset : 1);
                                 if (!sink.write(body.data() + offset, n)) return false;
                                 std::unique_lock<std::mutex> lock(mutex_);
                                 const auto next = at(offset + n);
                                 return !released_.wait_until(lock, next, [this] { return stopping_.load(); });
                               });
      return;
    }
    case Answer::Kind::kGenerated: {
      res.status = 200;
      res.set_content_provider(static_cast<size_t>(answer.length), answer.contentType,
                               [this](size_t, size_t left, httplib::DataSink& sink) {
                                 static const std::string filler(64 * 1024, ' ');
                                 if (stopping_) return false;
                                 size_t n = std::min(left, filler.size());
                                 return sink.write(filler.data(), n);
                               });
      return;
    }
    case Answer::Kind::kBody:
      break;
  }
  for (const auto& header : answer.headers) res.set_header(header.first, header.second);
  res.status = answer.status;
  std::string body = answer.coded ? EncodeBody(answer.body, options_.key) : answer.body;
  res.set_content(body, answer.contentType);
}

}  // namespace simsvc
