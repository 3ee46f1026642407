/*
 * Binds each member of the wipe progress record to its JSON key; the table is built once, on the
 * first call, and the same one is returned by every later call.
 */
#include "models/wipe.h"

namespace sk::json {

using models::WipeProgress;

const RecordDesc& RecordTraits<WipeProgress>::desc() {
  static const RecordDesc d{
      "WipeProgress",
      {defaulted<&WipeProgress::done>("done"), defaulted<&WipeProgress::removed>("removed"),
       defaulted<&WipeProgress::removed_files>("removed_files"),
       defaulted<&WipeProgress::removed_bytes>("removed_bytes"),
       defaulted<&WipeProgress::kept_unsent_files>("kept_unsent_files"),
       defaulted<&WipeProgress::errors>("errors"), defaulted<&WipeProgress::reported>("reported")},
      false};
  return d;
}

}  // namespace sk::json
