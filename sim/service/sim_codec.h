// The service's own body codec: zlib, RC4 and Base64, the way the service codes its API bodies.
// Written apart from the client's codec (a small RC4 of its own, no OpenSSL cipher) so that a
// test crossing the two catches a fault on either side.
#pragma once
#include <string>

namespace simsvc {

// RC4 of data under key (same call enciphers and deciphers).
std::string Rc4(const std::string& key, const std::string& data);
// JSON text -> one-line Base64 of RC4(zlib(text)).
std::string EncodeBody(const std::string& json, const std::string& key = "zvq");
// The reverse; false when the text is not Base64, the stream does not inflate to its end or
// the result exceeds limit bytes.
bool DecodeBody(const std::string& coded, std::string& json, const std::string& key = "zvq",
                size_t limit = 51200);

}  // namespace simsvc
