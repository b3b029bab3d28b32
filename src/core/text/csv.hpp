#pragma once
// Fields of the CSV files the system writes (tag table and history exports).

#include <string>
#include <string_view>

namespace quarn_core::text {

// Appends the field as it is or, when it holds a comma, a double quote, a line
// feed or a carriage return, between double quotes with each inner one doubled.
void append_csv_field(std::string& out, std::string_view field);
[[nodiscard]] std::string csv_field(std::string_view field);

}  // namespace quarn_core::text
