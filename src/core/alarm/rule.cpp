/*
 * Supplies the defaults that AlarmRule's member initialisers call, and renders a rule list as
 * document text through the record layer.
 */
#include "core/alarm/rule.hpp"

#include "core/record/document.hpp"
#include "core/screen/device_status.hpp"

namespace quarn_core::alarm {

std::string default_alarm_group() { return "工艺越限"; }

std::vector<std::string> default_suppress_statuses() {
  using quarn_core::screen::DeviceStatus;
  std::vector<std::string> words;
  // Taking each word from status_word keeps these texts the same as the words of the device
  // statuses.
  for (DeviceStatus s : {DeviceStatus::stop, DeviceStatus::standby, DeviceStatus::changeover,
                         DeviceStatus::maint, DeviceStatus::fault, DeviceStatus::offline})
    words.emplace_back(quarn_core::screen::status_word(s));
  return words;
}

Result<std::string> alarm_rules_document(const std::vector<AlarmRule>& rules) {
  return record::to_document(rules);
}

}  // namespace quarn_core::alarm
