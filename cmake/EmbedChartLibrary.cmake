# cmake -DINPUT=<chart.umd.min.js or empty> -DOUTPUT=<file.cpp> -P EmbedChartLibrary.cmake
# Writes the source of `quarn_agent::widget::chart_library()`: the library's
# bytes, or nothing when the build has no Node to install it. The library is
# inlined into a <script> element, so a "</script" in it would end the element.
if(INPUT STREQUAL "")
  file(WRITE "${OUTPUT}.tmp"
"// Generated: the build had no Node, so drawing pages carry no chart library.\n"
"#include <string_view>\n\n"
"namespace quarn_agent::widget {\n\n"
"std::string_view chart_library() { return {}; }\n\n"
"}  // namespace quarn_agent::widget\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "The chart library ${INPUT} is missing: the locked install of "
                      "third_party/chartjs did not provide it")
endif()
file(READ "${INPUT}" _text)
string(TOLOWER "${_text}" _lower)
string(FIND "${_lower}" "</script" _at)
if(NOT _at EQUAL -1)
  message(FATAL_ERROR "The chart library ${INPUT} holds \"</script\" (at byte ${_at}) and "
                      "cannot be inlined into a page")
endif()
set(NAMESPACE quarn_agent::widget)
set(NAME chart_library)
include("${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")
