#pragma once
// The structural check of a screen document, run by every save, the project
// file check of backups and packages, plan previews, partial edits and the
// topology report. It judges ids, references and catalogue words only; the
// modelling is the topology report's business.

#include <string>
#include <vector>

#include "core/screen/screen.hpp"

namespace quarn_design::validate {

// Every structural fault of `screen`, one Chinese message each, in a fixed
// order: the screen's own fields, then units, groups and links in document
// order. Empty: valid. A screen without units gets no unit, group or link
// messages. Pure and linear in the size of the document.
[[nodiscard]] std::vector<std::string> validate_screen(const quarn_core::screen::Screen& screen);

}  // namespace quarn_design::validate
