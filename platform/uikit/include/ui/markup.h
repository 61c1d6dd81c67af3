// The kit's XML reader: a document loaded from memory as UTF-8 (a byte-order mark is skipped),
// walked through nodes: root, children, siblings, attributes and element text, all as wide text.
// Of the entities only the five named ones ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;") are
// decoded; any other "&" sequence, such as "&#10;", stays in the text as it stands.
//
//   ui::CMarkup xml;
//   if (!xml.LoadFromMem(text.data(), text.size())) return;
//   for (ui::CMarkupNode n = xml.GetRoot().GetChild(); n.IsValid(); n = n.GetSibling()) ...
//
// Threads: a document and its nodes belong to one thread at a time; nodes are valid while
// their document lives.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace ui {

class CMarkup;

class CMarkupNode {
 public:
  CMarkupNode() = default;
  bool IsValid() const;
  std::wstring GetName() const;
  // The element's text (its first text or CDATA child); empty when it has none.
  std::wstring GetValue() const;
  CMarkupNode GetChild() const;                            // first child element
  CMarkupNode GetChild(const std::wstring& name) const;    // first child element of that name
  CMarkupNode GetSibling() const;                          // next element
  bool HasChildren() const;
  int GetAttributeCount() const;
  std::wstring GetAttributeName(int index) const;
  std::wstring GetAttributeValue(int index) const;
  std::wstring GetAttributeValue(const std::wstring& name) const;  // empty when absent
  bool HasAttribute(const std::wstring& name) const;

 private:
  friend class CMarkup;
  explicit CMarkupNode(const void* node) : node_(node) {}
  const void* node_ = nullptr;  // a pugi::xml_node_struct
};

class CMarkup {
 public:
  CMarkup();
  ~CMarkup();
  CMarkup(const CMarkup&) = delete;
  CMarkup& operator=(const CMarkup&) = delete;
  // False (and no root) when the text is not well-formed XML.
  bool LoadFromMem(const char* data, size_t size);
  bool IsValid() const;
  CMarkupNode GetRoot() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The five named entities decoded; every other "&" sequence kept.
std::wstring DecodeNamedEntities(const std::string& utf8);

}  // namespace ui
