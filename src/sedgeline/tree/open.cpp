#include <unordered_set>

#include "fsio/whole_file.h"
#include "sedgeline/fatal.h"
#include "sedgeline/tree/tree.h"

namespace sedgeline::tree {

namespace inner {
std::uint64_t get_next_tree_id() {
  static std::atomic<std::uint64_t> TREE_ID_COUNTER{0};
  return TREE_ID_COUNTER.fetch_add(1);
}
}  // namespace inner

namespace {

namespace fs = std::filesystem;

// The result with its error placed in `name`, a file of the tree's folder.
template <class T, class E>
Result<T> in_file(std::expected<T, E> r, std::string_view name) {
  if (!r) return std::unexpected(error::Error(std::move(r.error())).in_file(std::string(name)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

struct Manifest {
  config::TreeType tree_type;
  std::uint8_t level_count;
};

Result<Manifest> decode_manifest(std::string_view bytes) {
  coding::ByteReader r(bytes);
  SEDGELINE_TRY(magic_ok, r.magic());
  if (!magic_ok) return std::unexpected(coding::DecodeError::invalid_header("Manifest"));
  SEDGELINE_TRY(tree_type, r.u8());
  SEDGELINE_TRY(table_type, r.u8());
  SEDGELINE_TRY(level_count, r.u8());
  if (tree_type > 1)
    return std::unexpected(coding::DecodeError::invalid_tag("TreeType", tree_type));
  if (table_type != 0) {
    return std::unexpected(coding::DecodeError::invalid_tag("TableType", table_type));
  }
  if (level_count == 0) return std::unexpected(coding::DecodeError::invalid_header("Manifest"));
  return Manifest{static_cast<config::TreeType>(tree_type), level_count};
}

Result<Tree> create(config::Config config) {
  fsio::FileSystem& files = *config.file_system();
  const fs::path& path = config.path();
  SEDGELINE_CHECK(files.create_dir_all(path));
  SEDGELINE_TRY(manifest_exists, files.exists(path / "manifest"));
  if (manifest_exists) fatal("assertion failed: !manifest_path.try_exists()?");
  SEDGELINE_CHECK(files.create_dir_all(path / "segments"));

  // "levels" goes first: a "manifest" marks a complete tree.
  SEDGELINE_TRY(levels, level_manifest::LevelManifest::create_new(
                            config.file_system(), config.level_count(), path / "levels"));

  std::string manifest;
  coding::ByteWriter w(manifest);
  w.magic();
  w.u8(static_cast<std::uint8_t>(config.tree_type()));
  w.u8(0);
  w.u8(config.level_count());
  SEDGELINE_CHECK(fsio::replace_file(files, path / "manifest", manifest));
  SEDGELINE_CHECK(files.sync_dir(path / "segments"));
  SEDGELINE_CHECK(files.sync_dir(path));

  return Tree(std::make_shared<inner::TreeInner>(inner::get_next_tree_id(), std::move(config),
                                                 std::move(levels)));
}

Result<Tree> recover(config::Config config, fsio::Leftovers& leftovers) {
  fsio::FileSystem& files = *config.file_system();
  const fs::path path = config.path();
  SEDGELINE_TRY(manifest_bytes, in_file(files.read_file(path / "manifest"), "manifest"));
  auto manifest = in_file(decode_manifest(manifest_bytes), "manifest");
  if (!manifest) return std::unexpected(manifest.error());
  config.tree_type(manifest->tree_type);
  config.level_count(manifest->level_count);
  std::uint64_t tree_id = inner::get_next_tree_id();

  const fs::path levels_path = path / "levels";
  SEDGELINE_TRY(listed,
                in_file(level_manifest::LevelManifest::recover_ids(files, levels_path), "levels"));
  std::unordered_set<std::uint64_t> wanted(listed.begin(), listed.end());

  const fs::path segments_path = path / "segments";
  SEDGELINE_TRY(segments_exist, files.exists(segments_path));
  if (!segments_exist) {
    SEDGELINE_CHECK(files.create_dir_all(segments_path));
    SEDGELINE_CHECK(files.sync_dir(segments_path));
  }

  SEDGELINE_TRY(entries, files.list_dir(segments_path));
  std::vector<segment::Segment> segments;
  std::vector<fs::path> registered;
  std::unordered_set<std::uint64_t> found;
  // What "levels" (in `path`) does not name is garbage by it alone: a write that never completed,
  // or a merge's inputs that the list no longer names. Deleted by the caller only once everything
  // has opened: a list that names a file that is not there is no reason to delete the ones it
  // does not name, which an operator may need.
  std::uint64_t next_id = 0;
  for (const auto& entry : entries) {
    const std::string name = "segments/" + entry.name;
    if (entry.is_dir) return std::unexpected(error::Error::unrecoverable().in_file(name));
    fs::path file_path = segments_path / entry.name;
    if (entry.name.starts_with("tmp_")) {
      leftovers.add(std::move(file_path), path);
      continue;
    }
    auto id = fsio::parse_decimal_id(entry.name);
    if (!id) return std::unexpected(error::Error::unrecoverable().in_file(name));
    if (!wanted.contains(*id)) {
      // Its id is never given out again: until it is deleted, a new segment under it would be
      // deleted in its place.
      next_id = std::max(next_id, *id);
      leftovers.add(std::move(file_path), path);
      continue;
    }
    SEDGELINE_TRY(
        seg, in_file(segment::Segment::recover(config.file_system(), file_path, tree_id,
                                               config.block_cache(), config.descriptor_table()),
                     name));
    // The file's own id must name it: blocks are looked up under that id.
    if (seg.id() != *id) return std::unexpected(error::Error::unrecoverable().in_file(name));
    found.insert(*id);
    segments.push_back(std::move(seg));
    registered.push_back(std::move(file_path));
  }
  // A listed segment without its file: named, so that the operator knows which one is missing.
  for (std::uint64_t id : listed) {
    if (!found.contains(id)) {
      return std::unexpected(
          error::Error::unrecoverable().in_file("segments/" + std::to_string(id)));
    }
  }
  // A segment listed twice.
  if (listed.size() != wanted.size()) {
    return std::unexpected(error::Error::unrecoverable().in_file("levels"));
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    config.descriptor_table()->insert(registered[i], {tree_id, segments[i].id()},
                                      config.file_system());
  }

  for (std::uint64_t id : listed) next_id = std::max(next_id, id);
  auto levels = in_file(level_manifest::LevelManifest::recover(config.file_system(), levels_path,
                                                               std::move(segments)),
                        "levels");
  if (!levels) return std::unexpected(levels.error());
  levels->sort_levels();

  auto inner = std::make_shared<inner::TreeInner>(tree_id, std::move(config), std::move(*levels));
  inner->segment_id_counter()->store(next_id + 1);
  return Tree(std::move(inner));
}

}  // namespace

Result<Tree> Tree::open(config::Config config, fsio::Leftovers& leftovers) {
  fsio::FileSystem& files = *config.file_system();
  SEDGELINE_TRY(has_version, files.exists(config.path() / "version"));
  if (has_version) return std::unexpected(error::Error::invalid_version(Version::V1));
  SEDGELINE_TRY(has_manifest, files.exists(config.path() / "manifest"));
  if (has_manifest) return recover(std::move(config), leftovers);
  return create(std::move(config));
}

Result<Tree> Tree::open(config::Config config) {
  std::shared_ptr<fsio::FileSystem> files = config.file_system();
  fsio::Leftovers leftovers;
  SEDGELINE_TRY(tree, open(std::move(config), leftovers));
  SEDGELINE_CHECK(leftovers.remove(*files));
  return tree;
}

}  // namespace sedgeline::tree
