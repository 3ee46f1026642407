/*
 * Reads pages of the server's change feed through field tables and turns them into answers. The
 * answer makers take their records by value and move the texts out, a page handing each of its
 * changes on to the maker for one change.
 */
#include "models/change.h"

#include <utility>

namespace sk::json {

using models::Change;
using models::ChangesPage;

// A missing op is an error, whereas an op with an unlisted word is read as unknown.
const RecordDesc& RecordTraits<Change>::desc() {
  static const RecordDesc d{"Change",
                            {
                                required<&Change::cursor>("cursor"),
                                required<&Change::op>("op"),
                                defaulted<&Change::node>("node"),
                                defaulted<&Change::node_id>("node_id"),
                                defaulted<&Change::old_parent_id>("old_parent_id"),
                                defaulted<&Change::at>("at"),
                            }};
  return d;
}

// Without reset a page is refused: a reader could not tell whether the feed went on from its
// cursor.
const RecordDesc& RecordTraits<ChangesPage>::desc() {
  static const RecordDesc d{"ChangesPage",
                            {
                                defaulted<&ChangesPage::changes>("changes").also_read_as("items"),
                                required<&ChangesPage::cursor>("cursor"),
                                required<&ChangesPage::reset>("reset"),
                                defaulted<&ChangesPage::has_more>("has_more"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

Answer change(models::Change c) {
  Answer a = Answer::object();
  a["at"] = timestamp(c.at);
  a["cursor"] = std::move(c.cursor);
  a["node"] = c.node ? node(std::move(*c.node)) : Answer(nullptr);
  a["node_id"] = text(std::move(c.node_id));
  a["old_parent_id"] = text(std::move(c.old_parent_id));
  a["op"] = json::word_of(c.op);
  return a;
}

Answer changes_page(models::ChangesPage p) {
  Answer a = Answer::object();
  // The page is owned here and not const, so each change can be moved out instead of copied.
  a["changes"] = list(p.changes, [](models::Change& c) { return change(std::move(c)); });
  a["cursor"] = std::move(p.cursor);
  a["has_more"] = flag(p.has_more);
  a["reset"] = p.reset;
  return a;
}

}  // namespace sk::ipc_json
