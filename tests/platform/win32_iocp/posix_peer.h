// Test peers on plain POSIX sockets, written without the completion layer's headers so they
// cannot share its faults. Every call aborts the test program on an unexpected failure.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

// TCP listener on 127.0.0.1 with an ephemeral port; returns the descriptor and the port.
int Listen(uint16_t* port);
// Blocking accept; returns the connection.
int Accept(int listener);
// Blocking connect to 127.0.0.1:port; returns the connection.
int Connect(uint16_t port);
// The local port of a socket.
uint16_t LocalPort(int fd);
// Writes every byte (blocking).
void SendAll(int fd, const void* data, size_t len);
// Reads exactly len bytes (blocking); false when the stream ends first.
bool RecvAll(int fd, void* data, size_t len);
// Reads until the end of the stream; returns the bytes.
std::string RecvToEnd(int fd);
// Closes with an RST (SO_LINGER 0).
void Reset(int fd);
void Close(int fd);
// Sets SO_RCVBUF.
void SetRecvBuffer(int fd, int bytes);
// Waits until fd is readable (poll, up to 5 s); false on time-out.
bool WaitReadable(int fd);

// UDP socket bound to 127.0.0.1 with an ephemeral port.
int UdpOpen(uint16_t* port);
void UdpSendTo(int fd, uint16_t port, const void* data, size_t len);
// Blocking receive; returns the length and the sender's port.
int UdpRecv(int fd, void* data, size_t len, uint16_t* from_port);
// A UDP port on 127.0.0.1 that nothing listens on (bound, then closed).
uint16_t ClosedUdpPort();
// A TCP port on 127.0.0.1 that nothing listens on.
uint16_t ClosedTcpPort();

}  // namespace peer
