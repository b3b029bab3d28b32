#pragma once
// The one load-change-save of a stored record file. The record is loaded (the
// file's default when it is missing), the change edits it, and the whole file
// is written again through the file's atomic writer, all under the lock of
// that file: two edits of one file never lose each other's part, while edits
// of different files run side by side. Blocking file work: never on a loop.

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace quarn_core::fs {

// The lock of the file at `path` for the life of the process, one per path
// as given (each file is named one way by its store).
[[nodiscard]] std::mutex& record_file_lock(const std::filesystem::path& path);

// How one record file is read and written.
template <class Record>
struct RecordFile {
  std::filesystem::path path;
  // The stored record; the default when the file is missing. The file's own
  // rule says what a damaged file reads as.
  std::function<Record()> load;
  // Writes the whole file through write_file_atomic: a reader sees the old
  // file or the new one.
  std::function<Status(const Record&)> save;
  // The lock edits hold; the file's own (record_file_lock) when null. Files
  // that must change together under one lock name it.
  std::mutex* lock = nullptr;
};

// Unlinks `path`; a missing file is success. Takes no lock.
[[nodiscard]] Status remove_file_if_present(const std::filesystem::path& path);

// What a change decided: write the edited record, or leave the file alone.
enum class Edit { write, keep };

template <class Record>
[[nodiscard]] std::mutex& lock_of(const RecordFile<Record>& file) {
  return file.lock != nullptr ? *file.lock : record_file_lock(file.path);
}

// Loads, lets `change` (Result<Edit>(Record&)) edit the record, and saves it
// when asked; answers the changed record (after `keep` the file still holds
// the loaded one). A failing change or save leaves the file as it was, and
// its error is returned unchanged.
template <class Record, class Change>
[[nodiscard]] Result<Record> edit_record_file(const RecordFile<Record>& file, Change&& change) {
  const std::lock_guard guard(lock_of(file));
  Record record = file.load();
  Result<Edit> edit = std::invoke(std::forward<Change>(change), record);
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (*edit == Edit::write) {
    if (auto saved = file.save(record); !saved) return std::unexpected(std::move(saved.error()));
  }
  return record;
}

// Removes the file under its lock; a missing file is success, any other
// failure the errno's error.
template <class Record>
[[nodiscard]] Status remove_record_file(const RecordFile<Record>& file) {
  const std::lock_guard guard(lock_of(file));
  return remove_file_if_present(file.path);
}

}  // namespace quarn_core::fs
