#include "ui/markup.h"

#include <pugixml.hpp>

#include <cstring>
#include <cwchar>
#include <vector>

namespace ui {
namespace {

pugi::xml_node Node(const void* p) {
  return pugi::xml_node(const_cast<pugi::xml_node_struct*>(static_cast<const pugi::xml_node_struct*>(p)));
}

std::wstring Wide(const char* utf8) { return pugi::as_wide(utf8 == nullptr ? "" : utf8); }

std::string Narrow(const std::wstring& wide) { return pugi::as_utf8(wide); }

}  // namespace

std::wstring DecodeNamedEntities(const std::string& utf8) {
  static const struct {
    const char* entity;
    char ch;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    bool done = false;
    if (utf8[i] == '&') {
      for (const auto& e : kEntities) {
        size_t n = std::strlen(e.entity);
        if (utf8.compare(i, n, e.entity) == 0) {
          out += e.ch;
          i += n;
          done = true;
          break;
        }
      }
    }
    if (!done) out += utf8[i++];
  }
  return Wide(out.c_str());
}

bool CMarkupNode::IsValid() const { return node_ != nullptr; }

std::wstring CMarkupNode::GetName() const { return node_ ? Wide(Node(node_).name()) : std::wstring(); }

std::wstring CMarkupNode::GetValue() const {
  if (!node_) return std::wstring();
  for (pugi::xml_node c = Node(node_).first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) return DecodeNamedEntities(c.value());
    if (c.type() == pugi::node_cdata) return Wide(c.value());
  }
  return std::wstring();
}

CMarkupNode CMarkupNode::GetChild() const {
  if (!node_) return CMarkupNode();
  pugi::xml_node c = Node(node_).first_child();
  while (c && c.type() != pugi::node_element) c = c.next_sibling();
  return c ? CMarkupNode(c.internal_object()) : CMarkupNode();
}

CMarkupNode CMarkupNode::GetChild(const std::wstring& name) const {
  if (!node_) return CMarkupNode();
  pugi::xml_node c = Node(node_).child(Narrow(name).c_str());
  return c ? CMarkupNode(c.internal_object()) : CMarkupNode();
}

CMarkupNode CMarkupNode::GetSibling() const {
  if (!node_) return CMarkupNode();
  pugi::xml_node c = Node(node_).next_sibling();
  while (c && c.type() != pugi::node_element) c = c.next_sibling();
  return c ? CMarkupNode(c.internal_object()) : CMarkupNode();
}

bool CMarkupNode::HasChildren() const { return GetChild().IsValid(); }

int CMarkupNode::GetAttributeCount() const {
  int n = 0;
  if (node_) {
    for (pugi::xml_attribute a = Node(node_).first_attribute(); a; a = a.next_attribute()) ++n;
  }
  return n;
}

std::wstring CMarkupNode::GetAttributeName(int index) const {
  int n = 0;
  if (node_) {
    for (pugi::xml_attribute a = Node(node_).first_attribute(); a; a = a.next_attribute(), ++n) {
      if (n == index) return Wide(a.name());
    }
  }
  return std::wstring();
}

std::wstring CMarkupNode::GetAttributeValue(int index) const {
  int n = 0;
  if (node_) {
    for (pugi::xml_attribute a = Node(node_).first_attribute(); a; a = a.next_attribute(), ++n) {
      if (n == index) return DecodeNamedEntities(a.value());
    }
  }
  return std::wstring();
}

std::wstring CMarkupNode::GetAttributeValue(const std::wstring& name) const {
  if (!node_) return std::wstring();
  pugi::xml_attribute a = Node(node_).attribute(Narrow(name).c_str());
  return a ? DecodeNamedEntities(a.value()) : std::wstring();
}

bool CMarkupNode::HasAttribute(const std::wstring& name) const {
  return node_ && Node(node_).attribute(Narrow(name).c_str());
}

struct CMarkup::Impl {
  pugi::xml_document document;
  bool loaded = false;
};

CMarkup::CMarkup() : impl_(std::make_unique<Impl>()) {}
CMarkup::~CMarkup() = default;

bool CMarkup::LoadFromMem(const char* data, size_t size) {
  impl_->document.reset();
  impl_->loaded = false;
  if (data == nullptr) return false;
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;
    size -= 3;
  }
  // Entities are left to DecodeNamedEntities: pugixml would also decode numeric ones.
  unsigned int flags = (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_cdata;
  pugi::xml_parse_result result = impl_->document.load_buffer(data, size, flags, pugi::encoding_utf8);
  impl_->loaded = result && impl_->document.document_element();
  return impl_->loaded;
}

bool CMarkup::IsValid() const { return impl_->loaded; }

CMarkupNode CMarkup::GetRoot() const {
  if (!impl_->loaded) return CMarkupNode();
  return CMarkupNode(impl_->document.document_element().internal_object());
}

}  // namespace ui
