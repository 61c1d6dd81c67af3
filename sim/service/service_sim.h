// ServiceSim: the service's HTTPS API on loopback, for tests (in-process) and the sim_service
// program. One cpp-httplib listener per host name the client uses, each on an ephemeral port
// of 127.0.0.1 with a certificate of a test CA made at start; the client reaches them through a
// connect-to list (ConnectTo), so its URLs and certificate checks keep the real names.
//
//   simsvc::ServiceSim sim;
//   sim.Start();
//   sim.Script("POST", "/client/sso", simsvc::Answer::Coded(R"({"code":400007})"));
//   sim.Route("GET", "/my/doc", [](const simsvc::Request&) { return simsvc::Answer::Json("{}"); });
//   ... client runs ...
//   EXPECT_TRUE(sim.ProtocolErrors().empty());
//
// Routes: a handler per (method, path), or per path prefix when the path ends in "*"; a coded route gets its body decoded with the
// service's codec before the handler runs (a body that does not decode is a protocol error,
// answered 400). Scripted answers queue per (method, path) and are served, in order, before the
// handler; a path without handler answers 404. Built-in routes for every request the client
// makes are installed by the constructor (service_routes.cpp) over the documents of State.
//
// Held routes: Hold makes the requests of a route wait, recorded but unanswered, until
// ReleaseHeld (or a release time, or Stop); then they are answered as usual (script, handler),
// so a test can look at a client while its request is in flight.
//
// Threads: handlers run on the listeners' pool threads; every public call is thread-safe.
// A black-holed, held or dripping request holds its pool thread until it ends (Stop ends all).
#pragma once
#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "documents.h"
#include "sim_certs.h"

namespace simsvc {

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct Request {
  std::string host;    // the listener's host name
  std::string method;
  std::string path;
  std::string query;   // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // as cpp-httplib keeps them (by name)
  std::string body;
  std::string json;    // decoded body of a coded route
  Json::Value value;   // json parsed (null when it is not JSON)
  std::vector<FormPart> form;
};

struct Answer {
  enum class Kind { kBody, kRedirect, kBlackHole, kTruncated, kDrip, kGenerated };
  Kind kind = Kind::kBody;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;
  bool coded = false;   // body is JSON to be coded with the service's key when sent
  int delayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers (CORS)
  int bytesPerSecond = 0;  // kDrip
  int64_t length = 0;      // kGenerated

  static Answer Json(std::string json);
  static Answer Coded(std::string json);
  static Answer Bytes(std::string bytes, std::string contentType);
  static Answer Status(int status, std::string body = std::string());
  static Answer Empty();
  static Answer Redirect(std::string location, int status = 302);
  static Answer BlackHole();
  // Announces twice the body's length, sends the body and closes the connection.
  static Answer Truncated(std::string body);
  // Announces the body's length and sends it at bytesPerSecond (a byte at a time while the
  // sender keeps up, what is due when it was held up); ends early when the client goes or the
  // service stops.
  static Answer Drip(std::string body, int bytesPerSecond);
  // A body of `length` bytes (a repeated filler) made while it is sent, never held whole.
  static Answer Generated(int64_t length, std::string contentType = "application/json");
  Answer& Delay(int ms) {
    delayMs = ms;
    return *this;
  }
};

using Handler = std::function<Answer(const Request&)>;

class WebDesk;  // web_routes.h: the account pages and their requests

class ServiceSim {
 public:
  struct Options {
    std::string key = "zvq";
    std::vector<std::string> hosts;         // empty: DefaultHosts()
    std::map<std::string, CertKind> certs;  // per host; kGood when absent
    bool builtinRoutes = true;
  };

  ServiceSim();
  explicit ServiceSim(Options options);
  ~ServiceSim();

  // Binds every listener and writes the CA file into folder (a fresh temporary folder when
  // empty). False when a listener cannot start.
  bool Start(const std::string& folder = std::string());
  void Stop();

  // The host names the client uses: three API bases, location, update, game library and
  // pictures, development and the web pages.
  static std::vector<std::string> DefaultHosts();
  int Port(const std::string& host) const;  // 0 when not served
  int HttpPort() const;                     // plain-HTTP listener, every host name
  const std::string& CaFile() const { return caFile_; }
  const TestCa& Ca() const { return *ca_; }
  // CURLOPT_CONNECT_TO entries: every host's 443 to its listener, 80 to the plain listener,
  // overrides (host -> port on 127.0.0.1) first, and a final catch-all to a closed port.
  std::vector<std::string> ConnectTo(const std::map<std::string, int>& overrides = {}) const;
  int ClosedPort() const { return closedPort_; }
  // "https://<host>/" for a host name.
  static std::string Base(const std::string& host) { return "https://" + host + "/"; }

  void Route(const std::string& method, const std::string& path, Handler handler, bool coded = false);
  void Script(const std::string& method, const std::string& path, Answer answer);
  void ClearScripts();
  // Lets every black-holed request go (answered 503).
  void Release();
  // Holds the requests of (method, path) from now on; releaseAfterMs >= 0: each held request
  // goes by itself that long after it arrived (real time).
  void Hold(const std::string& method, const std::string& path, int releaseAfterMs = -1);
  // Lets the held requests of the route go and holds no more of them.
  void ReleaseHeld(const std::string& method, const std::string& path);
  // The route's requests waiting now.
  int Held(const std::string& method, const std::string& path) const;
  // Waits (real time, at most timeoutMs) until `count` requests of the route are held.
  bool WaitHeld(const std::string& method, const std::string& path, int count, int timeoutMs = 60000) const;

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  int Count(const std::string& path) const;
  int Count(const std::string& method, const std::string& path) const;
  std::vector<std::string> ProtocolErrors() const;
  void ClearRecords();

  const std::string& Key() const { return options_.key; }
  // The web host's pages and the accounts behind them (null without built-in routes).
  WebDesk* Web() const { return web_.get(); }
  // The documents of the built-in routes: a copy, and an edit under the lock.
  State Snapshot() const;
  void Edit(const std::function<void(State&)>& edit);

 private:
  struct Listener;
  struct RouteEntry {
    Handler handler;
    bool coded = false;
  };
  void Serve(Listener& listener, const void* httpRequest, void* httpResponse);
  void WaitWhileHeld(const std::string& key);
  void Send(const Answer& answer, void* httpResponse);

  Options options_;
  std::unique_ptr<TestCa> ca_;
  std::string folder_;
  bool ownFolder_ = false;
  std::string caFile_;
  int closedPort_ = 0;
  std::vector<std::unique_ptr<Listener>> listeners_;
  State state_;
  std::shared_ptr<WebDesk> web_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t releaseCount_ = 0;
  std::atomic<bool> stopping_{false};
  std::map<std::string, RouteEntry> routes_;            // "METHOD path"
  std::map<std::string, std::vector<Answer>> scripts_;  // "METHOD path"
  struct HeldRoute {
    int releaseAfterMs = -1;
    uint64_t generation = 0;  // counts the releases of the route
    int waiting = 0;
    bool holding = false;
  };
  std::map<std::string, HeldRoute> holds_;                   // "METHOD path"
  mutable std::condition_variable holdChanged_;
  std::vector<Request> requests_;
  std::vector<std::string> protocolErrors_;
};

// A closed loopback port: bound once and released, so connecting there is refused.
int FindClosedPort();

}  // namespace simsvc
