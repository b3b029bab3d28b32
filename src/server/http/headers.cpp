/*
 * Stores header fields as pairs of views and keeps copied texts in a chain of heap blocks beside
 * them. Lookups scan the fields in order, and removal drops views without freeing text. Since
 * blocks stay at their address, the views survive growth of the field list and a move of the map.
 */
#include "server/http/headers.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/text/ascii_case.hpp"

namespace halvane::http {
namespace {

using quarn_core::text::ascii_iequals;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The text follows the block in the same allocation.
struct HeaderMap::Block {
  BlockPtr next;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

void HeaderMap::BlockDelete::operator()(Block* b) const noexcept {
  // Unlinks first, so a long chain does not recurse.
  while (b != nullptr) {
    // Taking the next block out first leaves b->next empty, so the destructor call below frees
    // nothing further.
    Block* next = b->next.release();
    b->~Block();
    ::operator delete(b);
    b = next;
  }
}

HeaderMap::HeaderMap(const HeaderMap& other) {
  fields_.reserve(other.fields_.size());
  for (const auto& [n, v] : other.fields_) add(n, v);
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  // The copy is complete before anything here is replaced, so a failed allocation leaves this map
  // as it was.
  if (this != &other) *this = HeaderMap(other);
  return *this;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (ascii_iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  // One allocation holds the block and both texts, name first and value right behind it, without
  // terminators.
  void* raw = ::operator new(sizeof(Block) + name.size() + value.size());
  BlockPtr block(new (raw) Block{std::move(owned_)});
  char* text = block->text();
  std::memcpy(text, name.data(), name.size());
  std::memcpy(text + name.size(), value.data(), value.size());
  // The new block now heads the chain and owns the earlier ones through next. It is linked before
  // the field is added, so the text has an owner even if the list fails to grow.
  owned_ = std::move(block);
  fields_.emplace_back(std::string_view(text, name.size()),
                       std::string_view(text + name.size(), value.size()));
}

void HeaderMap::add_view(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  // `value` may view a field about to go; its block stays until the map goes.
  erase(name);
  add(name, value);
}

void HeaderMap::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

bool HeaderMap::has_token(std::string_view name, std::string_view token) const {
  for (const auto& [n, v] : fields_) {
    if (!ascii_iequals(n, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // For "keep-alive, Upgrade" and the token "upgrade", the first piece fails, the rest becomes
      // " Upgrade", and trimming lets it match.
      if (ascii_iequals(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace halvane::http
