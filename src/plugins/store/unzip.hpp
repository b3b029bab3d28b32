#pragma once
// Unpacking an install archive under fixed limits, refusing what could write
// outside the target folder. Blocks on file and zip work; takes no lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace quarn_plugins::store {

inline constexpr std::size_t kMaxArchiveEntries = 4000;  // files, folders and skipped alike
inline constexpr std::size_t kMaxUnpackedFiles = 2000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 104'857'600;
// One byte past the total shows an entry that holds more than it may.
inline constexpr std::uint64_t kMaxEntryRead = kMaxUnpackedBytes + 1;
// The first block of an entry holds its declared size up to this; later blocks this much.
inline constexpr std::size_t kFirstEntryBuffer = 16 * 1024 * 1024;

inline constexpr std::string_view kArchiveUnopenable = "打不开压缩包：{}";
inline constexpr std::string_view kArchiveDamaged = "压缩包损坏或不是 zip 格式";
inline constexpr std::string_view kTooManyEntries = "压缩包里条目太多（{}），上限 {} 个文件";
inline constexpr std::string_view kUnsafeEntryPath = "压缩包里有不安全的路径（绝对路径或 ..）：{}";
inline constexpr std::string_view kLinkEntry = "压缩包里有符号链接，不装：{}";
inline constexpr std::string_view kUnpackedTooLarge = "压缩包解开后超过上限（{} 个文件 / 100 MB）";

// Unpacks `archive` into the existing folder `target`, entries in directory
// order:
//  - more than kMaxArchiveEntries entries fail before anything is written;
//  - only stored and deflated entries are read; encrypted ones, other
//    methods and damaged headers fail with the zip reader's error;
//  - names are UTF-8 when flagged so, else code page 437 (libzip refuses
//    the whole directory when a flagged name is not UTF-8); a name with a NUL byte, an absolute one, or one that climbs
//    above the top ("/" and "\" both separate) is refused; one that passes
//    is normalised, so "a/../b" lands at "b";
//  - an entry whose recorded mode is a symbolic link is refused, also below
//    "__MACOSX"; everything else below "__MACOSX" is skipped uncounted;
//  - each file's declared size counts into the total before it is read, and
//    what it holds beyond that after; past kMaxUnpackedFiles files or
//    kMaxUnpackedBytes the unpacking fails;
//  - a file with a recorded mode gets that mode within rwxr-xr-x.
// What was written before a failure stays in `target` for its owner to remove.
[[nodiscard]] quarn_core::Status unzip_checked(const std::filesystem::path& archive,
                                               const std::filesystem::path& target);

}  // namespace quarn_plugins::store
