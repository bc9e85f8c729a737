// The schema of version 8, as one script: every object IF NOT EXISTS, so
// running it on an existing database only adds what is missing.
#pragma once

#include <cstddef>
#include <string_view>

namespace tr::history {

// Lays out the history database as one SQL script and checks at compile time that its depth
// indexes match kPathDepth. A changes row holds one path's entry before and after an xid; those
// columns are nullable, as an added path has no before and a deleted one no after. No foreign key
// or trigger ties the tables, so the writing code keeps them in step: history_names_trigram reads
// its text from history_names, and each new name needs its own trigram insert under the same id.
// IF NOT EXISTS skips an object already there, so editing a column or index here leaves existing
// databases as they were.
inline constexpr const char* kHistorySchema = R"SQL(
CREATE TABLE IF NOT EXISTS volumes(
  uuid TEXT PRIMARY KEY,
  baseline_xid INTEGER,
  head_xid INTEGER,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots(
  volume_uuid TEXT NOT NULL,
  xid INTEGER NOT NULL,
  name TEXT NOT NULL,
  created_at REAL NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY(volume_uuid,xid)
);
CREATE TABLE IF NOT EXISTS baseline_nodes(
  volume_uuid TEXT NOT NULL,
  path TEXT NOT NULL,
  type INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  parent_inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  meta_bits INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(volume_uuid,path)
);
-- The head is rewritten by every delta: its rows live in their key's own
-- tree, one seek and one page each. (Databases made before keep row ids;
-- every statement reads both alike.)
CREATE TABLE IF NOT EXISTS head_nodes(
  volume_uuid TEXT NOT NULL,
  path TEXT NOT NULL,
  type INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  parent_inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  meta_bits INTEGER NOT NULL DEFAULT 0,
  generation INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(volume_uuid,path)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS baseline_name_idx ON baseline_nodes(volume_uuid, name);
-- Baseline paths in the order a search answers them, with their names: a
-- rank with many matches reads paths in order and stops at the limit.
CREATE INDEX IF NOT EXISTS baseline_nocase_idx ON baseline_nodes(volume_uuid, path COLLATE NOCASE, name);
CREATE TABLE IF NOT EXISTS changes(
  volume_uuid TEXT NOT NULL,
  xid INTEGER NOT NULL,
  path TEXT NOT NULL,
  before_type INTEGER,
  before_inode INTEGER,
  before_parent_inode INTEGER,
  before_size INTEGER,
  before_mtime_ns INTEGER,
  before_meta_bits INTEGER,
  before_generation INTEGER,
  after_type INTEGER,
  after_inode INTEGER,
  after_parent_inode INTEGER,
  after_size INTEGER,
  after_mtime_ns INTEGER,
  after_meta_bits INTEGER,
  after_generation INTEGER,
  name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(volume_uuid,xid,path)
);
-- With the name: a search reads a rank's change rows in path order from the
-- index alone and passes a tree the caller may not see by one seek.
CREATE INDEX IF NOT EXISTS changes_path_idx ON changes(volume_uuid, path, xid, name);
CREATE INDEX IF NOT EXISTS changes_name_idx ON changes(volume_uuid, name);
CREATE INDEX IF NOT EXISTS changes_before_inode_idx ON changes(volume_uuid, before_inode, xid);
CREATE INDEX IF NOT EXISTS changes_after_inode_idx ON changes(volume_uuid, after_inode, xid);
-- A folder's direct children: the depth (the count of "/" bytes) next to the
-- path range, so that listing "/" reads its children, not the whole volume.
-- Counted in bytes: LENGTH counts characters, and in a path that is not
-- UTF-8 a byte from 0xC0 up takes a following 0x80-0xBF byte into its
-- character once the "/" between them is removed.
CREATE INDEX IF NOT EXISTS baseline_depth_idx ON baseline_nodes(volume_uuid, (LENGTH(CAST(path AS BLOB)) - LENGTH(CAST(REPLACE(path, '/', '') AS BLOB))), path);
CREATE INDEX IF NOT EXISTS head_depth_idx ON head_nodes(volume_uuid, (LENGTH(CAST(path AS BLOB)) - LENGTH(CAST(REPLACE(path, '/', '') AS BLOB))), path);
CREATE INDEX IF NOT EXISTS changes_depth_idx ON changes(volume_uuid, (LENGTH(CAST(path AS BLOB)) - LENGTH(CAST(REPLACE(path, '/', '') AS BLOB))), path);
-- The head's folders with their inodes: a tree its user cannot enter is
-- checked folder by folder without reading its files. With the type, the
-- index alone answers.
CREATE INDEX IF NOT EXISTS head_folder_idx ON head_nodes(volume_uuid, path, inode, type) WHERE type=2;
-- Every name ever written, of all volumes, with a trigram index: a search
-- for "%q%" cannot seek the name indexes, but can seek these trigrams for
-- the few names that may match and then the name indexes for those.
CREATE TABLE IF NOT EXISTS history_names(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
-- Whole names and prefixes, folded as lower() and LIKE fold: a search reads
-- these ranks first and in order, without the trigrams.
CREATE INDEX IF NOT EXISTS history_names_folded_idx ON history_names(lower(name));
CREATE VIRTUAL TABLE IF NOT EXISTS history_names_trigram USING fts5(name, content='history_names', content_rowid='id', tokenize='trigram');
CREATE TABLE IF NOT EXISTS history_deletions(
  volume_uuid TEXT NOT NULL,
  xid INTEGER NOT NULL,
  PRIMARY KEY(volume_uuid,xid)
);
CREATE TABLE IF NOT EXISTS history_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL";

// A path's depth, the count of its "/" bytes, as the depth indexes above
// spell it: SQLite serves a statement from an index on an expression only
// when the statement spells the expression alike.
inline constexpr std::string_view kPathDepth = "(LENGTH(CAST(path AS BLOB)) - LENGTH(CAST(REPLACE(path, '/', '') AS BLOB)))";

// Counts the places where `part` stands in `text`, without overlaps: "aaa" holds "aa" once, since
// the search goes on at position 2. It is constexpr so that the assertion below can run it over
// the schema while compiling. `part` must not be empty: an empty one is found again at the same
// position, and the loop would not end.
constexpr size_t timesIn(std::string_view text, std::string_view part) {
    size_t n = 0;
    // Each step starts just past the last match. A match at the very end is no special case, as
    // find returns npos when it starts at or past the end: for "/" in "a/b/c" the matches are at 1
    // and 3, the search from 4 finds none, and the count is 2.
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}
// One match each for the baseline, head and changes depth index. The comparison is by bytes, outer
// parentheses and spaces included, so a reformatted index stops the build instead of quietly
// turning its queries into scans. Another depth index needs the count raised. The expression
// itself gives 4 - 2 = 2 for "/a/b" and 1 for "/a", a direct child of "/".
static_assert(timesIn(kHistorySchema, kPathDepth) == 3, "every depth index spells kPathDepth");

// The secondary indexes of the node tables, dropped for a load into tables
// that hold no other rows; kHistorySchema creates them again.
inline constexpr const char* kNodeSecondaryIndexDrops = R"SQL(
DROP INDEX IF EXISTS baseline_name_idx;
DROP INDEX IF EXISTS baseline_nocase_idx;
DROP INDEX IF EXISTS baseline_depth_idx;
DROP INDEX IF EXISTS head_depth_idx;
DROP INDEX IF EXISTS head_folder_idx;
)SQL";

}  // namespace tr::history
