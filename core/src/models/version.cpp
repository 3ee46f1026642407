/*
 * Holds the field table of a file version and turns versions into answers for clients. The
 * overload taking a vector calls the single one for each element, so both give a version the same
 * shape.
 */
#include "models/version.h"

#include <utility>

namespace sk::json {

using models::Version;

const RecordDesc& RecordTraits<Version>::desc() {
  static const RecordDesc d{"Version",
                            {
                                defaulted<&Version::version_id>("version_id"),
                                defaulted<&Version::number>("number"),
                                defaulted<&Version::size>("size"),
                                defaulted<&Version::created_at>("created_at"),
                                defaulted<&Version::author>("author"),
                                defaulted<&Version::title>("title"),
                                defaulted<&Version::sha256>("sha256"),
                                defaulted<&Version::author_name>("author_name"),
                                defaulted<&Version::is_current>("is_current"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

Answer version(models::Version v) {
  Answer a = Answer::object();
  // The helpers text, count and timestamp take the optional itself and give null when it is empty,
  // so these seven keys need no test here.
  a["version_id"] = text(std::move(v.version_id));
  a["number"] = count(v.number);
  a["size"] = count(v.size);
  a["created_at"] = timestamp(v.created_at);
  a["author"] = text(std::move(v.author));
  a["title"] = text(std::move(v.title));
  a["sha256"] = text(std::move(v.sha256));
  if (v.author_name) a["author_name"] = std::move(*v.author_name);
  // The condition asks whether the server gave the flag, not whether it is true: a given false is
  // written as false.
  if (v.is_current) a["is_current"] = *v.is_current;
  return a;
}

Answer version(std::vector<models::Version> versions) {
  // Each element is moved from, so the vector, owned by this function, is used up.
  return list(versions, [](models::Version& v) { return version(std::move(v)); });
}

}  // namespace sk::ipc_json
