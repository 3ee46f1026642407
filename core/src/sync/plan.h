#pragma once

// The planning half of a sync cycle: the server tree, the local scan and the recorded base turned
// into an ordered list of actions. Pure: it reads its inputs and touches nothing.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instance/settings.h"
#include "sync/ignore.h"
#include "sync/types.h"

namespace sk::sync {

struct PlanInput {
  const RemoteTree& remote;  // already without ignored paths
  const LocalTree& local;
  const std::vector<SyncEntry>& base;
  settings::Direction direction;  // the effective one: download_only when uploads are forbidden
  const IgnoreSet& forbidden;     // names the organisation forbids to upload
  // Local paths the scan could not see into: nothing is planned at or below them.
  const LocalUnseen* unseen = nullptr;
  // Rows not yet seen in the pair's folder since it became another one: such a row says nothing
  // of the local side until the item is seen as recorded, so a missing item is fetched, a
  // differing one compared by content, and neither is taken for a local delete or move.
  const std::set<std::string, std::less<>>* unverified = nullptr;
  // Bytes of the pair's local folder path: with a path below it, the item's local path.
  std::size_t root_length = 0;
  // Folders kept on one side only: while the other side lacks them and they hold no file there,
  // nothing is planned at or below them.
  const OneSided* one_sided = nullptr;
  // The folder holds no marker of the pair and the pair may not write one (an upload-only pair
  // over a read-only folder): every row is as unverified, cycle after cycle, except that a
  // recorded file found changed goes up as a new version.
  bool unmarked_read_only = false;
};

struct Plan {
  std::vector<SyncAction> actions;  // in execution order
  std::vector<std::string> errors;  // unsafe paths, unreadable folders
  std::vector<std::string> skipped;
  // Unverified rows whose items the scan saw as recorded: they hold from now on.
  std::vector<std::string> verified;
  // Folders kept on one side that are no longer so (gone there, made on the other side, or
  // holding a file now): planned as any other item, and their records go.
  std::vector<std::string> one_sided_ended;
};

Plan plan_cycle(const PlanInput& input);

// Whether the local path of `rel` below a folder whose path has `root_length` bytes is longer than
// this system takes, or one of its names is, with room for a part file or a conflict copy beside
// it: no step could work there by path.
bool beyond_limits(std::size_t root_length, std::string_view rel);

// For the mass-delete guard: the DeleteLocal actions, and what the DeleteRemote actions would
// remove on the server, a folder with every node the tree holds below it.
std::uint64_t deletion_count(const Plan& plan, const RemoteTree& remote);
// Actions other than AcceptSnapshot and Forget: the cycle's amount of work.
std::uint64_t work_count(const Plan& plan);

}  // namespace sk::sync
