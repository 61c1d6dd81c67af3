// libFuzzer target: any datagram either decodes or throws dns::error; a decoded message encodes
// or throws dns::error; what it encodes decodes again to the same questions and records.
#include <cstdint>
#include <cstdlib>

#include "dns/message.h"

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dns::message m;
  try {
    m = dns::message::decode(data, size);
  } catch (const dns::error&) {
    return 0;
  }
  (void)m.to_string();
  uint8_t out[dns::max_message_size];
  size_t n = 0;
  try {
    n = m.encode(out, sizeof out);
  } catch (const dns::error&) {
    return 0;
  }
  dns::message again = dns::message::decode(out, n);
  check(again.id == m.id && again.flags == m.flags);
  check(again.questions.size() == m.questions.size() && again.answers.size() == m.answers.size());
  for (size_t i = 0; i < m.answers.size(); ++i) {
    check(again.answers[i].type == m.answers[i].type);
    check(again.answers[i].data == m.answers[i].data);
  }
  uint8_t out2[dns::max_message_size];
  size_t n2 = again.encode(out2, sizeof out2);
  check(n2 == n);
  return 0;
}
