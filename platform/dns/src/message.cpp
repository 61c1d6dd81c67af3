#include "dns/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace dns {
namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // on the wire, length bytes and the final zero included
// A name has at most 127 labels; an encoder jumps at most once before each of them and once to
// the final zero, so a name that follows more pointers than that is hostile: without a limit a
// chain of backward pointers costs every name that names it a walk over the whole chain.
constexpr size_t kMaxJumps = (kMaxName - 1) / 2 + 1;

class reader {
 public:
  reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  size_t pos() const { return m_pos; }
  void need(size_t n) const {
    if (n > m_size - m_pos) throw error("dns message truncated");
  }
  uint8_t u8() {
    need(1);
    return m_data[m_pos++];
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  void bytes(std::vector<uint8_t>& out, size_t n) {
    need(n);
    out.insert(out.end(), m_data + m_pos, m_data + m_pos + n);
    m_pos += n;
  }

  // Reads a possibly compressed name at the current position and leaves the position after it.
  // Every pointer must point before the pointer itself, so following them always ends, and a
  // name follows at most kMaxJumps of them.
  std::string name() {
    std::string text;
    size_t wire = 1;
    size_t at = m_pos;
    size_t jumps = 0;
    for (;;) {
      if (at >= m_size) throw error("dns name runs past the end");
      uint8_t len = m_data[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= m_size) throw error("dns compression pointer truncated");
        size_t target = (static_cast<size_t>(len & 0x3f) << 8) | m_data[at + 1];
        if (target >= at) throw error("dns compression pointer does not point backwards");
        if (++jumps > kMaxJumps) throw error("dns name follows too many compression pointers");
        if (jumps == 1) m_pos = at + 2;
        at = target;
        continue;
      }
      if (len & 0xc0) throw error("dns label type not supported");
      if (len == 0) {
        if (jumps == 0) m_pos = at + 1;
        return text;
      }
      if (at + 1 + len > m_size) throw error("dns label runs past the end");
      wire += len + 1u;
      if (wire > kMaxName) throw error("dns name longer than 255 bytes");
      if (!text.empty()) text.push_back('.');
      text.append(reinterpret_cast<const char*>(m_data + at + 1), len);
      at += 1u + len;
    }
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// Splits dotted text into labels, checking the limits.
std::vector<std::string> labels_of(const std::string& name) {
  std::vector<std::string> labels;
  if (name.empty() || name == ".") return labels;
  std::string text = name;
  if (text.back() == '.') text.pop_back();
  size_t wire = 1;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) throw error("dns name has an empty label: " + name);
    if (label.size() > kMaxLabel) throw error("dns label longer than 63 bytes: " + label);
    wire += label.size() + 1;
    if (wire > kMaxName) throw error("dns name longer than 255 bytes: " + name);
    labels.push_back(std::move(label));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

void append_plain_name(std::vector<uint8_t>& out, const std::string& name) {
  for (const std::string& l : labels_of(name)) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
}

class writer {
 public:
  writer(uint8_t* out, size_t size) : m_out(out), m_size(std::min(size, max_message_size)) {}

  size_t pos() const { return m_pos; }
  void u8(uint8_t v) {
    room(1);
    m_out[m_pos++] = v;
  }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const uint8_t* p, size_t n) {
    room(n);
    if (n) std::memcpy(m_out + m_pos, p, n);
    m_pos += n;
  }
  void put16_at(size_t at, uint16_t v) {
    m_out[at] = static_cast<uint8_t>(v >> 8);
    m_out[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes a name, pointing at an earlier copy of its longest known suffix.
  void name(const std::string& text) {
    std::vector<std::string> labels = labels_of(text);
    for (size_t i = 0; i < labels.size(); ++i) {
      std::string suffix = key_of(labels, i);
      auto it = m_suffixes.find(suffix);
      if (it != m_suffixes.end()) {
        u16(static_cast<uint16_t>(0xc000 | it->second));
        return;
      }
      if (m_pos < 0x3fff) m_suffixes.emplace(suffix, m_pos);
      u8(static_cast<uint8_t>(labels[i].size()));
      bytes(reinterpret_cast<const uint8_t*>(labels[i].data()), labels[i].size());
    }
    u8(0);
  }

 private:
  void room(size_t n) {
    if (n > m_size - m_pos) throw error("dns message does not fit in the buffer");
  }
  // Case-insensitive suffix key, as names compare in DNS.
  static std::string key_of(const std::vector<std::string>& labels, size_t from) {
    std::string key;
    for (size_t i = from; i < labels.size(); ++i) {
      key.push_back(static_cast<char>(labels[i].size()));
      for (char c : labels[i]) key.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    }
    return key;
  }

  uint8_t* m_out;
  size_t m_size;
  size_t m_pos = 0;
  std::map<std::string, size_t> m_suffixes;
};

// Record data with any names in it expanded, so it no longer depends on the message around it.
std::vector<uint8_t> read_rdata(reader& r, uint16_t type, size_t length) {
  r.need(length);
  const size_t end = r.pos() + length;
  std::vector<uint8_t> out;
  switch (type) {
    case type_cname:
    case type_ns:
    case type_ptr:
      append_plain_name(out, r.name());
      break;
    case type_mx: {
      uint16_t pref = r.u16();
      out.push_back(static_cast<uint8_t>(pref >> 8));
      out.push_back(static_cast<uint8_t>(pref));
      append_plain_name(out, r.name());
      break;
    }
    case type_soa: {
      append_plain_name(out, r.name());
      append_plain_name(out, r.name());
      r.bytes(out, 20);
      break;
    }
    default:
      r.bytes(out, length);
      return out;
  }
  if (r.pos() != end) throw error("dns record data length does not match its content");
  return out;
}

resource read_record(reader& r) {
  resource rr;
  rr.name = r.name();
  rr.type = r.u16();
  rr.cls = r.u16();
  rr.ttl = r.u32();
  uint16_t length = r.u16();
  if (rr.type == type_a && length != 4) throw error("dns A record data is not 4 bytes");
  if (rr.type == type_aaaa && length != 16) throw error("dns AAAA record data is not 16 bytes");
  rr.data = read_rdata(r, rr.type, length);
  return rr;
}

void write_record(writer& w, const resource& rr) {
  if (rr.data.size() > 0xffff) throw error("dns record data too long");
  w.name(rr.name);
  w.u16(rr.type);
  w.u16(rr.cls);
  w.u32(rr.ttl);
  w.u16(static_cast<uint16_t>(rr.data.size()));
  w.bytes(rr.data.data(), rr.data.size());
}

// Reads a plain (uncompressed) name from record data at `at`; used for the text form only.
std::string plain_name_at(const std::vector<uint8_t>& d, size_t& at) {
  std::string text;
  while (at < d.size()) {
    uint8_t len = d[at++];
    if (len == 0) return text.empty() ? "." : text;
    if (len > kMaxLabel || at + len > d.size()) break;
    if (!text.empty()) text.push_back('.');
    text.append(reinterpret_cast<const char*>(d.data() + at), len);
    at += len;
  }
  return "<bad name>";
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x21 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03u", c);
      out += esc;
    }
  }
  return out.empty() ? "." : out;
}

std::string hex(const std::vector<uint8_t>& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::string type_name(uint16_t type) {
  switch (type) {
    case type_a: return "A";
    case type_ns: return "NS";
    case type_cname: return "CNAME";
    case type_soa: return "SOA";
    case type_ptr: return "PTR";
    case type_mx: return "MX";
    case type_txt: return "TXT";
    case type_aaaa: return "AAAA";
    default: return "TYPE" + std::to_string(type);
  }
}

resource resource::a(const std::string& name, uint32_t ttl, uint32_t address) {
  resource r;
  r.name = name;
  r.type = type_a;
  r.cls = class_in;
  r.ttl = ttl;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&address);
  r.data.assign(p, p + 4);
  return r;
}

resource resource::cname(const std::string& name, uint32_t ttl, const std::string& target) {
  resource r;
  r.name = name;
  r.type = type_cname;
  r.cls = class_in;
  r.ttl = ttl;
  append_plain_name(r.data, target);
  return r;
}

bool resource::a_address(uint32_t& address) const {
  if (type != type_a || data.size() != 4) return false;
  std::memcpy(&address, data.data(), 4);
  return true;
}

std::string resource::target() const {
  if (type != type_cname && type != type_ns && type != type_ptr) return {};
  size_t at = 0;
  std::string t = plain_name_at(data, at);
  return t == "." ? std::string() : t;
}

std::string resource::to_string() const {
  std::string out = printable(name) + " " + std::to_string(ttl) + " " +
                    (cls == class_in ? std::string("IN") : "CLASS" + std::to_string(cls)) + " " +
                    type_name(type) + " ";
  if (type == type_a && data.size() == 4) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    out += text;
  } else if (type == type_aaaa && data.size() == 16) {
    char text[8];
    for (size_t i = 0; i < 16; i += 2) {
      std::snprintf(text, sizeof text, "%s%x", i ? ":" : "", (data[i] << 8) | data[i + 1]);
      out += text;
    }
  } else if (type == type_cname || type == type_ns || type == type_ptr) {
    size_t at = 0;
    out += printable(plain_name_at(data, at));
  } else {
    out += hex(data);
  }
  return out;
}

message message::decode(const void* data, size_t size) {
  if (data == nullptr && size != 0) throw error("dns message missing");
  reader r(static_cast<const uint8_t*>(data), size);
  message m;
  m.id = r.u16();
  m.flags = r.u16();
  uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // Each question takes at least 5 bytes and each record 11: counts the datagram cannot hold
  // are refused before anything is reserved.
  if (static_cast<size_t>(qd) * 5 + (static_cast<size_t>(an) + ns + ar) * 11 > size - r.pos())
    throw error("dns record counts exceed the message");
  m.questions.reserve(qd);
  for (uint16_t i = 0; i < qd; ++i) {
    question q;
    q.name = r.name();
    q.type = r.u16();
    q.cls = r.u16();
    m.questions.push_back(std::move(q));
  }
  for (auto [count, list] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities},
                             std::pair{ar, &m.additionals}}) {
    list->reserve(count);
    for (uint16_t i = 0; i < count; ++i) list->push_back(read_record(r));
  }
  return m;
}

size_t message::encode(void* buffer, size_t size) const {
  if (questions.size() > 0xffff || answers.size() > 0xffff || authorities.size() > 0xffff ||
      additionals.size() > 0xffff)
    throw error("dns message has too many entries");
  writer w(static_cast<uint8_t*>(buffer), size);
  w.u16(id);
  w.u16(flags);
  w.u16(static_cast<uint16_t>(questions.size()));
  w.u16(static_cast<uint16_t>(answers.size()));
  w.u16(static_cast<uint16_t>(authorities.size()));
  w.u16(static_cast<uint16_t>(additionals.size()));
  for (const question& q : questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(q.cls);
  }
  for (const auto* list : {&answers, &authorities, &additionals})
    for (const resource& rr : *list) write_record(w, rr);
  return w.pos();
}

std::vector<uint8_t> message::encode() const {
  std::vector<uint8_t> room(max_message_size);
  size_t n = encode(room.data(), room.size());
  return std::vector<uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string message::to_string() const {
  char head[96];
  std::snprintf(head, sizeof head, "id:%u %s opcode:%u rcode:%u%s%s%s%s", id,
                is_response() ? "response" : "query", (flags >> 11) & 15u, rcode(),
                (flags & 0x0400) ? " aa" : "", (flags & 0x0200) ? " tc" : "",
                (flags & 0x0100) ? " rd" : "", (flags & 0x0080) ? " ra" : "");
  std::string out = head;
  out += " question:[";
  for (size_t i = 0; i < questions.size(); ++i) {
    if (i) out += ", ";
    out += printable(questions[i].name) + " " + type_name(questions[i].type);
  }
  out += "]";
  const std::pair<const char*, const std::vector<resource>*> lists[] = {
      {" answer:[", &answers}, {" authority:[", &authorities}, {" additional:[", &additionals}};
  for (const auto& [label, list] : lists) {
    out += label;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out += ", ";
      out += (*list)[i].to_string();
    }
    out += "]";
  }
  return out;
}

}  // namespace dns
