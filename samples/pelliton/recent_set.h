// A set that keeps the most recently added keys, at most a fixed number: adding a key makes it
// the newest (again, when it is held already); past the cap the oldest key is dropped. For what
// the network teaches the rules (addresses resolved for their names, names asked under them):
// memory stays bounded whatever a sender sends, and what is in use now is what stays. Keys are
// hashed with keyed_hash, so no sender can aim them at one bucket; add and contains cost the same
// however full the set is.
//
//   recent_set<uint32_t> addresses(65536);
//   addresses.add(a);                 // newest; the oldest goes when 65,537 were added
//   if (addresses.contains(a)) ...
//
// Thread-safety: none; the owner guards it. Not copyable (the order refers into the index).
#pragma once
#include <cstddef>
#include <list>
#include <unordered_map>

#include "keyed_hash.h"

template <typename Key>
class recent_set {
 public:
  explicit recent_set(size_t cap) : m_cap(cap) {}
  recent_set(const recent_set&) = delete;
  recent_set& operator=(const recent_set&) = delete;

  void add(const Key& key) {
    auto found = m_index.find(key);
    if (found != m_index.end()) {
      m_order.splice(m_order.end(), m_order, found->second);
      return;
    }
    while (m_index.size() >= m_cap && !m_order.empty()) {
      m_index.erase(*m_order.front());
      m_order.pop_front();
    }
    if (m_cap == 0) return;
    auto it = m_index.emplace(key, m_order.end()).first;
    it->second = m_order.insert(m_order.end(), &it->first);
  }
  bool contains(const Key& key) const { return m_index.count(key) != 0; }
  size_t size() const { return m_index.size(); }
  size_t cap() const { return m_cap; }
  // Calls f(key) for every key, oldest first.
  template <typename F>
  void for_each(F f) const {
    for (const Key* key : m_order) f(*key);
  }
  table_shape shape() const { return shape_of(m_index); }

 private:
  size_t m_cap;
  std::list<const Key*> m_order;  // oldest first; the keys live in m_index (its nodes never move)
  std::unordered_map<Key, typename std::list<const Key*>::iterator, keyed_hash> m_index;
};
