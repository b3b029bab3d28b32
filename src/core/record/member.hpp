#pragma once
// One entry of the object a sink holds open: the key, then the value in its
// written form. Replies assembled around records (a word under its key, a list
// of records under its key) use it, in text and in the value form alike.

#include <string_view>

#include "core/record/write.hpp"

namespace quarn_core::record {

template <class Sink, class T>
void member(Sink& sink, std::string_view key, const T& v) {
  sink.key(key);
  write(sink, v);
}

}  // namespace quarn_core::record
