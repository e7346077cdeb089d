#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sedgeline/any_tree.h"
#include "tundle/config.h"
#include "tundle/partition/flushed.h"
#include "tundle/partition/handle.h"
#include "tundle/partition/options.h"

namespace tundle::keyspace {
struct KeyspaceInner;
}

namespace tundle::partition {

// The record of one open partition: its tree, its options and the keyspace parts it uses.
struct PartitionHandleInner {
  PartitionHandleInner(std::string name, options::CreateOptions options, config::Config config,
                       sedgeline::any_tree::AnyTree tree,
                       std::shared_ptr<keyspace::KeyspaceInner> keyspace)
      : name(std::move(name)),
        options(std::move(options)),
        config(std::move(config)),
        tree(std::move(tree)),
        keyspace(std::move(keyspace)) {}
  // Removes the partition's files when it is marked deleted.
  ~PartitionHandleInner();

  std::string name;
  options::CreateOptions options;
  config::Config config;
  sedgeline::any_tree::AnyTree tree;
  std::shared_ptr<keyspace::KeyspaceInner> keyspace;
  std::atomic<bool> is_deleted{false};
  // The highest seqno this partition ever had on disk, kept in its "flushed" file, plus one;
  // 0 when none was recorded. Compaction may drop every segment (first in, first out), and the
  // journals and recovery still need to know how far the partition was flushed.
  std::atomic<sedgeline::SeqNo> recorded_flushed_plus_one{0};

  std::filesystem::path folder() const;
};

// The partition folder under a keyspace folder, and the files the database keeps in it.
std::filesystem::path partition_folder(const std::filesystem::path& keyspace, std::string_view n);
inline constexpr std::string_view CONFIG_FILE = "config";
inline constexpr std::string_view DELETED_MARKER = ".deleted";
inline constexpr std::string_view FLUSHED_FILE = "flushed";

// Opens (or creates, in an empty folder) the tree of a partition with these options, adding to
// `leftovers` the files that no list of the tree names (sedgeline::tree::Tree::open).
Result<sedgeline::any_tree::AnyTree> open_tree(const std::filesystem::path& folder,
                                               const options::CreateOptions& options,
                                               const config::Config& config,
                                               fsio::Leftovers& leftovers);

// The partition's "flushed" marker (partition/flushed.h), absent when there is none.
Result<std::optional<flushed::Marker>> read_flushed_seqno(fsio::FileSystem& files,
                                                          const std::filesystem::path& folder);
// Durably records that the partition is flushed up to `seqno`, when that is news.
Result<void> record_flushed_seqno(const PartitionHandle& partition, sedgeline::SeqNo seqno);
// Takes the marker that recovery read for the partition. A checked marker is what it says. An
// unchecked one, of an earlier build, is not trusted: one changed bit could have replay leave out
// writes that were never flushed. It is replaced by a checked marker of what the partition's
// segments hold (added to `leftovers` when they hold nothing), so that replay brings back
// everything the journals hold above that.
Result<void> adopt_flushed_marker(const PartitionHandle& partition,
                                  const std::optional<flushed::Marker>& marker,
                                  fsio::Leftovers& leftovers);

}  // namespace tundle::partition
