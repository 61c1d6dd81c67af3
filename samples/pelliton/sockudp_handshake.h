// sockudp_handshake: one UDP association attempt with an acceleration server, over a short-lived
// TCP control connection: association greeting (05 03 02 80 83), optional authentication, then
// ASSOCIATE (command 3, or 4 for "over_tcp" after authentication); the masked reply yields the
// association's conn_id and relay port.
//
//   auto hs = std::make_shared<sockudp_handshake>(weak_server);
//   uint32_t link = hs->init(host, port, user, password, encry);
//   tcp_connect(link, host, port);
//   if (hs->future().wait_for(3s) == ready && hs->future().get() == 4) use(hs->conn_id(), ...);
//
// Thread-safety: the control link's events arrive on completion-port workers; the owner waits
// on the future from its own thread. Replies may arrive split over several reads or glued in
// one; received bytes are kept until a whole reply is there. The callbacks hold a weak reference to the handshake, so
// a handshake released by its owner is never reached afterwards. Step and results are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

class server;

class sockudp_handshake : public std::enable_shared_from_this<sockudp_handshake> {
 public:
  enum PROXY_STATE : uint32_t { STEP_CREATED = 0, STEP_GREETING = 1, STEP_AUTH = 2, STEP_REQUEST = 3, STEP_DONE = 4, STEP_FAILED = 5 };

  explicit sockudp_handshake(std::weak_ptr<server> owner);
  ~sockudp_handshake();  // closes the control link when still open

  // Creates the control link; returns its id (0: failed, step 5). Must be owned by a shared_ptr.
  uint32_t init(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                const std::string& encry);
  void on_tcp_connect(uint32_t link_id, int status);
  void on_tcp_close(uint32_t link_id);
  void on_tcp_recv(uint32_t link_id, void* data, int length);
  // Handles the reply at the front of the received bytes; returns the bytes consumed, 0 while
  // the reply is still incomplete (on_tcp_recv keeps the bytes and waits for the next read).
  uint32_t packet(const uint8_t* data, uint32_t length);
  void close();

  std::shared_future<PROXY_STATE> future() const { return m_future; }
  uint32_t link_id() const { return m_link_id.load(); }
  const std::string& host() const { return m_host; }
  uint16_t port() const { return m_port; }
  uint32_t conn_id() const { return m_conn_id.load(); }
  uint16_t relay_port() const { return m_relay_port.load(); }  // host order
  uint32_t step() const { return m_step.load(); }

 private:
  void set_promise(PROXY_STATE state);
  bool send(const void* data, size_t len);

  std::atomic<uint32_t> m_link_id{0};
  std::string m_host;
  uint16_t m_port = 0;
  std::string m_user;
  std::string m_password;
  std::string m_encry;
  std::promise<PROXY_STATE> m_promise;
  std::shared_future<PROXY_STATE> m_future;
  std::atomic<bool> m_promise_set{false};
  std::atomic<uint32_t> m_step{STEP_CREATED};
  std::weak_ptr<server> m_server;
  std::mutex m_recv_lock;          // the control link's reads, one at a time
  std::vector<uint8_t> m_received;  // bytes of a reply that arrived only in part
  std::atomic<uint32_t> m_conn_id{0};
  std::atomic<uint16_t> m_relay_port{0};
};
