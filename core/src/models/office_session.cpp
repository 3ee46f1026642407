/*
 * Ties the two keys of an office session to its members; both are required, so neither has a
 * default to fall back on.
 */
#include "models/office_session.h"

namespace sk::json {

using models::OfficeSession;

const RecordDesc& RecordTraits<OfficeSession>::desc() {
  static const RecordDesc d{"OfficeSession",
                            {
                                required<&OfficeSession::url>("url"),
                                required<&OfficeSession::expires_at>("expires_at"),
                            }};
  return d;
}

}  // namespace sk::json
