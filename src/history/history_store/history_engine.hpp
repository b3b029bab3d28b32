#pragma once
// The history engine over its folder of daily databases, as the server holds
// it. Until the real engine exists the null engine serves: it opens without
// touching the disk and keeps nothing.

namespace quarn_history::history_store {

class HistoryEngine {
 public:
  virtual ~HistoryEngine() = default;
};

class NullHistoryEngine final : public HistoryEngine {};

}  // namespace quarn_history::history_store
