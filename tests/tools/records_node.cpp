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
  return entry<T>(name, [make](const T& v) { return json::dump(make(v)); });
}

}  // namespace

std::vector<RecordEntry> node_records() {
  using namespace models;
  return {
      answer_entry<Node>("Node", ipc_json::node),
      entry<Capabilities>(
          "Capabilities",
          [](const Capabilities& v) { return json::dump(ipc_json::capabilities(v)); }),
      answer_entry<Label>("Label", ipc_json::label),
      answer_entry<Page<Node>>("Page<Node>", ipc_json::page),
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
