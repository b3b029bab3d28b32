#pragma once
// The literal words a layout hands to the console: node styles, bar kinds and
// the group kind of drawn group boxes. The console draws by these exact
// words, so every placer takes them from here.

#include <string_view>

namespace quarn_design::layout {

// Node styles.
inline constexpr std::string_view kStylePortalCard = "portal_card";
inline constexpr std::string_view kStylePortalHub = "portal_hub";
inline constexpr std::string_view kStyleFleetCard = "fleet_card";
inline constexpr std::string_view kStyleBatchUnit = "batch_unit";
inline constexpr std::string_view kStyleWebStation = "web_station";
inline constexpr std::string_view kStyleAssemblyStation = "assembly_station";
inline constexpr std::string_view kStyleProcessUnit = "process_unit";
inline constexpr std::string_view kStyleElectricalNode = "electrical_node";
// A member row inside a parallel group box; the batch layout keeps it.
inline constexpr std::string_view kStyleParallelRow = "parallel_row";

// Bar kinds.
inline constexpr std::string_view kBarWebAxis = "web_axis";
inline constexpr std::string_view kBarUtilityHeader = "utility_header";
inline constexpr std::string_view kBarElectricalBus = "electrical_bus";

// The screen group kind whose members share one lane and one box; also the
// kind of every group box a placer draws.
inline constexpr std::string_view kGroupParallel = "parallel";

}  // namespace quarn_design::layout
