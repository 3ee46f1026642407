/*
 * Builds the table rows for nodes, storages, versions, changes and the other records listed below.
 * Each row ties a name to a type to decode and a writer for the decoded value. Writers passed in
 * go through `ipc_json` and `json::dump`, and rows without one leave the output form to `entry`.
 */
#include "models/change.h"
#include "models/favorites.h"
#include "models/meta.h"
#include "models/node.h"
#include "models/page.h"
#include "models/response.h"
#include "models/storage.h"
#include "models/version.h"
#include "records.h"

namespace sk::tools {

namespace {

// Writes a record back in its answer form.
template <class T>
RecordEntry answer_entry(std::string_view name, ipc_json::Answer (*make)(T)) {
  // The lambda holds a copy of the function pointer, so the row stays usable after this call
  // returns. `make` takes its argument by value, so the const record is copied for it.
  return entry<T>(name, [make](const T& v) { return json::dump(make(v)); });
}

// A page written like the node page's answer: the items in their list's answer form and the cursor.
template <class T>
RecordEntry page_entry(std::string_view name, ipc_json::Answer (*items)(std::vector<T>)) {
  return entry<models::Page<T>>(name, [items](const models::Page<T>& p) {
    ipc_json::Answer a = ipc_json::Answer::object();
    a["items"] = items(p.items);
    a["next_cursor"] = ipc_json::text(p.next_cursor);
    return json::dump(a);
  });
}

}  // namespace

std::vector<RecordEntry> node_records() {
  using namespace models;
  // The explicit template argument picks the function: `ipc_json::version` is taken with one
  // `Version` in the "Version" row and with a vector in "Page<Version>".
  return {
      answer_entry<Node>("Node", ipc_json::node),
      entry<Capabilities>(
          "Capabilities",
          [](const Capabilities& v) { return json::dump(ipc_json::capabilities(v)); }),
      answer_entry<Label>("Label", ipc_json::label),
      answer_entry<Page<Node>>("Page<Node>", ipc_json::page),
      answer_entry<std::vector<Node>>("Vec<Node>", ipc_json::node_list),
      page_entry<Storage>("Page<Storage>", ipc_json::storage_list),
      page_entry<Version>("Page<Version>", ipc_json::version),
      answer_entry<Change>("Change", ipc_json::change),
      answer_entry<ChangesPage>("ChangesPage", ipc_json::changes_page),
      answer_entry<Storage>("Storage", ipc_json::storage),
      entry<Quota>("Quota", [](const Quota& v) { return json::dump(ipc_json::quota(v)); }),
      answer_entry<Version>("Version", ipc_json::version),
      entry<Response>("Response"),
      entry<Meta>("Meta"),
      entry<favorites::Entry>("Entry"),
  };
}

}  // namespace sk::tools
