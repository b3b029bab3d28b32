#pragma once
// Everything a record declaration and its users need: field tables, words,
// tagged tables, readers, writers and the finite check.

#include "core/record/decode_error.hpp"
#include "core/record/fields.hpp"
#include "core/record/finite.hpp"
#include "core/record/match.hpp"
#include "core/record/read.hpp"
#include "core/record/tagged.hpp"
#include "core/record/types.hpp"
#include "core/record/words.hpp"
#include "core/record/write.hpp"
